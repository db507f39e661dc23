#!/bin/sh
# Runs the release binary on the C libraries and systems of old and new
# hosts (make test-release): in a minimal Debian root of each suite
# (tools/debian_root.sh, built once and reused) it checks --version, --help
# (exit 0, no file made), a start outside a slot (refused, no file made)
# and one short whole job under the client stand-in against the VirtualBox
# stand-in, which must end with status 0 and the finish marker.
#
# Usage: tools/release_check.sh WRAPPER CLIENT [SUITE...]
#
# WRAPPER and CLIENT are statically linked programs (dist/vmcorral and the
# release build's tools/norla_client); SUITE defaults to bullseye, bookworm
# and trixie. Each suite runs in a mount namespace of its own, with /proc,
# /dev and a fresh /tmp mounted into the root only there, so nothing stays
# mounted in the root afterwards. Needs root privileges; without them it is
# skipped (exit 0) by hand and fails under CI (CI=true). Exits non-zero when
# a check fails, after printing the job's logs.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
NAME=release_check
# skip_check and check_suites.
. "$here/root_common.sh"
wrapper=${1:?usage: release_check.sh WRAPPER CLIENT [SUITE...]}
client=${2:?usage: release_check.sh WRAPPER CLIENT [SUITE...]}
shift 2
[ $# -gt 0 ] || set -- bullseye bookworm trixie

[ -x "$wrapper" ] || { echo "release_check: $wrapper is missing (make release)" >&2; exit 1; }
[ -x "$client" ] || { echo "release_check: $client is missing (make release)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || skip_check "needs root privileges (mmdebstrap, mount, chroot)"
command -v unshare >/dev/null 2>&1 || skip_check "unshare (util-linux) is not installed"

# What runs inside the root, as /tmp/check/inner.sh.
inner() {
    cat <<'INNER'
#!/bin/sh
set -u
cd /tmp/check
failed=0
check() { # description, then a command that must succeed
    what=$1
    shift
    if "$@"; then echo "  ok   $what"; else echo "  FAIL $what"; failed=1; fi
}
export PATH=/tmp/check/bin:/usr/bin:/bin
export VBOX_USER_HOME=/tmp/check/vbox HOME=/tmp/check
mkdir -p empty vbox slot

./bin/vmcorral --version >version.txt 2>&1
check "--version exits 0" [ $? -eq 0 ]
check "--version names the wrapper and VirtualBox" \
    grep -q '^vmcorral [0-9]*\.[0-9]*\.[0-9]*$' version.txt
check "--version names the VirtualBox releases tested" grep -q 'VirtualBox 7.2.22' version.txt

(cd empty && ../bin/vmcorral --help >../help.txt 2>&1)
check "--help exits 0" [ $? -eq 0 ]
check "--help prints the usage" grep -q '^Usage: vmcorral' help.txt
check "--help touches nothing" [ -z "$(ls -A empty)" ]

(cd empty && ../bin/vmcorral >../outside.txt 2>&1)
status=$?
check "outside a slot the wrapper refuses (status $status)" [ "$status" -ne 0 ]
check "outside a slot it says so" grep -q 'is not a job.s slot' outside.txt
check "outside a slot it makes no file" [ -z "$(ls -A empty)" ]

cat >slot/vbox_job.xml <<'JOB'
<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>64</memory_size_mb>
  <job_duration>2</job_duration>
</vbox_job>
JOB
head -c 65536 /dev/zero >slot/vm_image.vdi
echo '{"vm": {"lifetime": null, "cpu_share": 0.01}}' >vbox/stub.json
./bin/norla_client --slot slot --lines --timeout 120 -- /tmp/check/bin/vmcorral >client.txt 2>&1
check "the job's client ends with status 0" grep -q '^norla_client: exit status 0$' client.txt
check "the job leaves the finish marker" grep -q '^norla_client: finish marker present$' client.txt
check "the job leaves no VM registered" [ -z "$(VBoxManage list vms 2>/dev/null)" ]
if [ "$failed" != 0 ]; then
    for f in version.txt help.txt outside.txt client.txt slot/stderr.txt; do
        [ -f "$f" ] && { echo "---- $f"; sed 's/^/  | /' "$f"; }
    done
fi
exit "$failed"
INNER
}

check_suite() {
    suite=$1
    root=$("$here/debian_root.sh" "$suite") || return 1
    echo "== $suite ($(cat "$root/etc/debian_version"))"
    # Only this namespace sees the mounts; the root keeps none of them.
    SUITE_ROOT=$root WRAPPER=$wrapper CLIENT=$client TOOLS=$here INNER=$(inner) \
        unshare --mount --propagation private sh -eu -c '
        mount -t proc proc "$SUITE_ROOT/proc"
        mount --rbind /dev "$SUITE_ROOT/dev"
        mount -t tmpfs tmpfs "$SUITE_ROOT/tmp"
        mkdir -p "$SUITE_ROOT/tmp/check/bin"
        cp "$WRAPPER" "$SUITE_ROOT/tmp/check/bin/vmcorral"
        cp "$CLIENT" "$SUITE_ROOT/tmp/check/bin/norla_client"
        cp "$TOOLS/VBoxManage" "$SUITE_ROOT/tmp/check/bin/VBoxManage"
        cp -R "$TOOLS/vboxstub" "$SUITE_ROOT/tmp/check/bin/vboxstub"
        printf "%s\n" "$INNER" >"$SUITE_ROOT/tmp/check/inner.sh"
        chroot "$SUITE_ROOT" /bin/sh /tmp/check/inner.sh'
}

check_suites "the release binary runs in" "$@"

#!/bin/sh
# The README's install line on a bare Debian (make test-install). In a copy
# of a bare root of each suite (tools/debian_root.sh --bare: the minimal
# variant alone, as a container image or a minimal install has it; built
# once and reused) it runs the install line exactly as README.md gives it,
# then checks that:
#   - every program and file the README's commands need is there (the
#     compilers, cmake, GoogleTest, python3, nasm, xz for the running-VM
#     root's tarball, git, mmdebstrap and the archive keys, the static C
#     library, the fuzzing runtime);
#   - git clones the committed tree (HEAD, handed in as a bundle) and
#     `.ci/run --install-only` finds nothing left to install in the clone;
#   - `make demo`, the first set-up command, builds the clone and runs its
#     whole job to status 0.
#
# Usage: tools/install_check.sh [SUITE...]      (default: bookworm)
#
# The job count of the build is $JOBS, else the number of CPUs. Needs root
# privileges and the Debian mirror this machine's apt uses (the bare root is
# made from it, and the install line reaches it through the host's
# resolv.conf); without root it is skipped (exit 0) by hand and fails under
# CI (CI=true). Each suite runs in a mount namespace of its own, so the copy
# keeps no mount and is removed at the end; the bare root stays. Exits
# non-zero when a check fails, after the end of the failed step's output.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
NAME=install_check
# skip_check and check_suites.
. "$here/root_common.sh"
repo=$(cd "$here/.." && pwd)
[ $# -gt 0 ] || set -- bookworm
jobs=${JOBS:-$(nproc)}


[ "$(id -u)" = 0 ] || skip_check "needs root privileges (mmdebstrap, mount, chroot)"
command -v unshare >/dev/null 2>&1 || skip_check "unshare (util-linux) is not installed"
command -v git >/dev/null 2>&1 || skip_check "git is not installed (it hands the tree to the root)"

# The first indented command line of the README that installs packages.
line=$(sed -n 's/^    \(.*apt-get install .*\)$/\1/p' "$repo/README.md" | head -n 1)
[ -n "$line" ] || { echo "install_check: README.md holds no install line" >&2; exit 1; }

# What runs inside the root, as /tmp/check.sh; a step's output goes to
# /tmp/STEP.log there and its tail is shown when it fails.
inner() {
    cat <<'INNER'
#!/bin/sh
set -u
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
export DEBIAN_FRONTEND=noninteractive LC_ALL=C
failed=0
step() { # name, then the command
    name=$1
    shift
    t0=$(date +%s)
    if "$@" >"/tmp/$name.log" 2>&1; then
        echo "  ok   $name ($(($(date +%s) - t0)) s)"
    else
        echo "  FAIL $name (status $?; the end of /tmp/$name.log):"
        tail -n 25 "/tmp/$name.log" | sed 's/^/  | /'
        exit 1
    fi
}
check() { # description, then a command that must succeed
    what=$1
    shift
    if "$@" >/dev/null 2>&1; then echo "  ok   $what"; else echo "  FAIL $what"; failed=1; fi
}

step install-line sh -c "$INSTALL_LINE"
for program in cmake ctest make g++ python3 nasm xz tar git mmdebstrap clang clang++ objcopy readelf; do
    check "$program is installed" command -v "$program"
done
check "GoogleTest's headers" test -f /usr/include/gtest/gtest.h
check "the static C library (the release)" test -f "$(gcc -print-file-name=libc.a)"
check "Debian's archive keys (the roots of the real VirtualBox)" \
    test -f /usr/share/keyrings/debian-archive-keyring.gpg
check "the fuzzing runtime" test -f "$(clang++ -print-runtime-dir)/libclang_rt.fuzzer-x86_64.a"
check "the certificates of the hosts a clone comes from" test -s /etc/ssl/certs/ca-certificates.crt
check "xz unpacks what tar -cJf packed" sh -c 'mkdir -p /tmp/xz/in && echo x >/tmp/xz/in/f &&
    tar -C /tmp/xz -cJf /tmp/xz/t.tar.xz in && tar -C /tmp/xz -xJf /tmp/xz/t.tar.xz'
[ "$failed" = 0 ] || exit 1

step clone git clone /tmp/src.bundle /tmp/clone
cd /tmp/clone
step ci-install-only .ci/run --install-only
if grep -q '^installing:' /tmp/ci-install-only.log; then
    echo "  FAIL .ci/run --install-only found packages the install line left out:"
    sed -n 's/^installing:/  |/p' /tmp/ci-install-only.log
    exit 1
fi
echo "  ok   .ci/run --install-only finds nothing left to install"
step make-demo make JOBS="$JOBS" demo
if ! grep -q '^  exit status 0$' /tmp/make-demo.log; then
    echo "  FAIL the demo's job did not end with status 0:"
    tail -n 25 /tmp/make-demo.log | sed 's/^/  | /'
    exit 1
fi
echo "  ok   the demo's job ended with status 0"
INNER
}

check_suite() {
    suite=$1
    bare=$("$here/debian_root.sh" --bare "$suite") || return 1
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/vmcorral-install-$suite.XXXXXX")
    echo "== $suite ($(cat "$bare/etc/debian_version")): $line"
    cp -a "$bare/." "$scratch/"
    rm -f "$scratch/etc/resolv.conf"
    cp /etc/resolv.conf "$scratch/etc/resolv.conf"
    git -C "$repo" bundle create "$scratch/tmp/src.bundle" HEAD 2>/dev/null
    rc=0
    # Only this namespace sees the mounts; the copy keeps none of them. The
    # root starts from an empty environment, as a fresh machine's shell
    # would: the host's TMPDIR, say, names a directory the root lacks.
    SUITE_ROOT=$scratch INSTALL_LINE=$line JOBS=$jobs INNER=$(inner) \
        unshare --mount --propagation private sh -eu -c '
        mount -t proc proc "$SUITE_ROOT/proc"
        mount --rbind /dev "$SUITE_ROOT/dev"
        printf "%s\n" "$INNER" >"$SUITE_ROOT/tmp/check.sh"
        chroot "$SUITE_ROOT" /usr/bin/env -i INSTALL_LINE="$INSTALL_LINE" JOBS="$JOBS" \
            /bin/sh /tmp/check.sh' || rc=1
    rm -rf --one-file-system "$scratch"
    return $rc
}

check_suites "the README's install line sets up a bare Debian" "$@"

#!/bin/sh
# A Debian unstable root holding the real VirtualBox, for the tests and
# benchmarks that run the real tool (make test-vbox, make bench). Its kernel
# driver cannot be loaded, so no VM runs there, but VBoxManage, VBoxSVC, the
# registry, media, settings files, offline snapshots and every error text
# are the real ones.
#
# Usage: tools/vbox_root.sh [ROOT]
#
# ROOT defaults to $VMC_VBOX_ROOT, else ${TMPDIR:-/tmp}/vmcorral-vbox-root:
# outside the work tree and the build directories, so that no cleaning
# removes it. A root that is already there is reused as it is (never
# rebuilt or deleted); a missing one is built once with mmdebstrap (about a
# minute and 1.1 GB) from the Debian mirror this machine's apt uses. Then
# /proc, /dev and /sys are mounted into it where they are not yet. Commands
# run in it with chroot; whatever runs the real tool must give itself a
# VBoxSVC of its own (see tests/vbox/vbox_root.h).
#
# Needs root privileges (mmdebstrap --mode=root, mount, chroot). Exits 0
# when the root is ready, 1 with the reason otherwise.
set -eu

ROOT=${1:-${VMC_VBOX_ROOT:-${TMPDIR:-/tmp}/vmcorral-vbox-root}}

fail() {
    echo "vbox_root: $*" >&2
    exit 1
}

complete() {
    [ -x "$ROOT/usr/lib/virtualbox/VBoxManage" ] && [ -x "$ROOT/usr/lib/virtualbox/VBoxSVC" ] &&
        [ -x "$ROOT/usr/bin/VBoxManage" ] && [ -x "$ROOT/usr/bin/ps" ]
}

# The first archive URI of apt's own sources (deb822 files or the one-line
# format), leaving out the security archive.
apt_mirror() {
    {
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -f "$f" ] && sed -n 's/^URIs:[[:space:]]*//p' "$f" | tr ' ' '\n'
        done
        for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
            [ -f "$f" ] && sed -n 's/^deb[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]\{1,\}\)\{0,1\}\([^[:space:]]*\).*/\2/p' "$f"
        done
    } | grep -v -e '^$' -e security | head -n 1
}

build_root() {
    command -v mmdebstrap >/dev/null 2>&1 || fail "mmdebstrap is not installed (apt-get install mmdebstrap)"
    mirror=$(apt_mirror)
    [ -n "$mirror" ] || fail "no Debian mirror found in /etc/apt/sources.list*"
    if [ -d "$ROOT" ] && [ -n "$(ls -A "$ROOT" 2>/dev/null)" ]; then
        fail "$ROOT exists but holds no complete VirtualBox; it is left alone (move it away to rebuild)"
    fi
    echo "vbox_root: building $ROOT from $mirror" >&2
    # The mirror may be a dated snapshot whose release files have expired;
    # virtualbox-source satisfies the kernel-module dependency without
    # building anything.
    mmdebstrap --mode=root --variant=apt --components=main,contrib \
        --include=virtualbox,virtualbox-source,procps \
        --aptopt='Acquire::Check-Valid-Until "false"' \
        sid "$ROOT" "$mirror" >&2 || fail "mmdebstrap failed"
    complete || fail "$ROOT was built but lacks VirtualBox"
}

mount_into_root() {
    if ! mountpoint -q "$ROOT/proc"; then mount -t proc proc "$ROOT/proc" || fail "cannot mount $ROOT/proc"; fi
    if ! mountpoint -q "$ROOT/dev"; then mount --bind /dev "$ROOT/dev" || fail "cannot mount $ROOT/dev"; fi
    if ! mountpoint -q "$ROOT/sys"; then mount --bind /sys "$ROOT/sys" || fail "cannot mount $ROOT/sys"; fi
}

[ "$(id -u)" = 0 ] || fail "needs root privileges (mmdebstrap --mode=root, mount, chroot); run it as root"

# One builder at a time; a second caller waits and then finds the root.
mkdir -p "$(dirname "$ROOT")"
exec 9>"$ROOT.lock"
flock 9
complete || build_root
mount_into_root
echo "vbox_root: ready: $ROOT" >&2

#!/bin/sh
# A Debian bookworm root holding VirtualBox 7.0.14 with its KVM execution
# backend (../shared/vbox-kvm/ beside the clone), for the tests and
# benchmarks that run real VMs (make test-vm, make bench). That build needs
# no kernel driver: it runs guests through /dev/kvm.
#
# Usage: tools/vm_root.sh [--unmount] [ROOT]
#
# ROOT defaults to $VMC_VM_ROOT, else ${TMPDIR:-/tmp}/vmcorral-vm-root:
# outside the work tree and the build directories. A root that is already
# there is reused; a missing one is built once with mmdebstrap (about 30 s
# and 300 MB) with the libraries VirtualBox needs, procps, and the
# sanitizer runtimes for the sanitizer build's wrapper, then the tarball
# is unpacked into its /opt/vbox-kvm after its SHA-256 is checked. The
# tarball is $VMC_VBOX_KVM_TARBALL, else found in shared/vbox-kvm/ beside
# the clone; without it nothing is made, and the message says where the
# tarball comes from. Then /proc, /dev and /sys are mounted into the root
# where they are not yet; --unmount releases them and leaves the root in place.
#
# Needs root privileges. Exits 0 when the root is ready, 1 with the reason
# otherwise.
set -eu

NAME=vm_root
. "$(dirname "$0")/root_common.sh"
DEFAULT_ROOT=${VMC_VM_ROOT:-${TMPDIR:-/tmp}/vmcorral-vm-root}
root_args "$@"

TARBALL_NAME=vbox-kvm-7.0.14-bookworm-amd64.tar.xz
TARBALL_SHA256=f569040d79134227485d09b8c3987d86c9e6f8de8af94182168497e978b95148
PACKAGES=libtpms0,libcurl4,libxml2,libpng16-16,libssl3,libdevmapper1.02.1,procps,libasan8,libubsan1

root_complete() {
    [ -x "$ROOT/opt/vbox-kvm/VBoxManage" ] && [ -x "$ROOT/opt/vbox-kvm/VBoxSVC" ] &&
        [ -x "$ROOT/opt/vbox-kvm/VBoxHeadless" ] && [ -x "$ROOT/usr/bin/ps" ]
}

# The tarball: $VMC_VBOX_KVM_TARBALL, else the one beside the clone (the
# repository's parent holds shared/, a worktree's parent too, or the first
# parent up that does).
tarball() {
    if [ -n "${VMC_VBOX_KVM_TARBALL:-}" ]; then
        echo "$VMC_VBOX_KVM_TARBALL"
        return
    fi
    d=$(cd "$(dirname "$0")/.." && pwd)
    while [ "$d" != / ]; do
        d=$(dirname "$d")
        if [ -f "$d/shared/vbox-kvm/$TARBALL_NAME" ]; then
            echo "$d/shared/vbox-kvm/$TARBALL_NAME"
            return
        fi
    done
}

# Where the tarball comes from, for a clone that has none beside it.
TARBALL_ORIGIN="it is VirtualBox 7.0.14 built with the KVM backend of the virtualbox-kvm project; the project keeps it, with a README on how it was built, in shared/vbox-kvm/ next to its clones"

root_can_build() {
    t=$(tarball)
    if [ -n "${VMC_VBOX_KVM_TARBALL:-}" ]; then
        [ -f "$t" ] || fail "VMC_VBOX_KVM_TARBALL names $t, which does not exist ($TARBALL_ORIGIN)"
    elif [ -z "$t" ]; then
        fail "$TARBALL_NAME was not found in shared/vbox-kvm/ beside the clone; set VMC_VBOX_KVM_TARBALL to its path ($TARBALL_ORIGIN)"
    fi
}

root_build() {
    root_can_build
    t=$(tarball)
    sum=$(sha256sum "$t" | cut -d' ' -f1)
    [ "$sum" = "$TARBALL_SHA256" ] || fail "$t has SHA-256 $sum, not $TARBALL_SHA256"
    if [ ! -x "$ROOT/usr/bin/ps" ]; then
        mmdebstrap_root bookworm main "$PACKAGES"
    fi
    mkdir -p "$ROOT/opt"
    rm -rf "$ROOT/opt/vbox-kvm.new"
    mkdir "$ROOT/opt/vbox-kvm.new"
    tar -xJf "$t" -C "$ROOT/opt/vbox-kvm.new" || fail "cannot unpack $t"
    [ -x "$ROOT/opt/vbox-kvm.new/vbox-kvm/VBoxManage" ] || fail "$t holds no vbox-kvm/VBoxManage"
    mv "$ROOT/opt/vbox-kvm.new/vbox-kvm" "$ROOT/opt/vbox-kvm"
    rmdir "$ROOT/opt/vbox-kvm.new"
}

root_main

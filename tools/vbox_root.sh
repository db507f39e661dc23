#!/bin/sh
# A Debian unstable root holding the real VirtualBox, for the tests and
# benchmarks that run the real tool (make test-vbox, make bench). Its kernel
# driver cannot be loaded, so no VM runs there, but VBoxManage, VBoxSVC, the
# registry, media, settings files, offline snapshots and every error text
# are the real ones. (tools/vm_root.sh makes the root where VMs run.)
#
# Usage: tools/vbox_root.sh [--unmount] [ROOT]
#
# ROOT defaults to $VMC_VBOX_ROOT, else ${TMPDIR:-/tmp}/vmcorral-vbox-root:
# outside the work tree and the build directories, so that no cleaning
# removes it. A root that is already there is reused as it is (never
# rebuilt or deleted); a missing one is built once with mmdebstrap (about a
# minute and 1.1 GB) from the Debian mirror this machine's apt uses. Then
# /proc, /dev and /sys are mounted into it where they are not yet. Commands
# run in it with chroot; whatever runs the real tool must give itself a
# VBoxSVC of its own (see tests/vbox/vbox_root.h). --unmount releases
# /proc, /dev and /sys from the root and leaves the root in place.
#
# Needs root privileges (mmdebstrap --mode=root, mount, chroot). Exits 0
# when the root is ready, 1 with the reason otherwise.
set -eu

NAME=vbox_root
. "$(dirname "$0")/root_common.sh"
DEFAULT_ROOT=${VMC_VBOX_ROOT:-${TMPDIR:-/tmp}/vmcorral-vbox-root}
root_args "$@"

root_complete() {
    [ -x "$ROOT/usr/lib/virtualbox/VBoxManage" ] && [ -x "$ROOT/usr/lib/virtualbox/VBoxSVC" ] &&
        [ -x "$ROOT/usr/bin/VBoxManage" ] && [ -x "$ROOT/usr/bin/ps" ]
}

# virtualbox-source satisfies the kernel-module dependency without building
# anything.
root_build() {
    mmdebstrap_root sid main,contrib virtualbox,virtualbox-source,procps
}

root_main

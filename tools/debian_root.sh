#!/bin/sh
# A minimal Debian root of one suite, for trying the release binary on the
# C library and kernel interfaces of an older or newer host (make
# test-release). It holds python3 for the VirtualBox stand-in and nothing
# else beyond the minimal variant. With --bare it holds the minimal variant
# alone, as a container image or a minimal install has it: the machine a
# newcomer sets up with the README's install line (make test-install, which
# installs into a copy of it).
#
# Usage: tools/debian_root.sh [--bare] SUITE [ROOT]
#
# ROOT defaults to ${VMC_DEBIAN_ROOTS:-${TMPDIR:-/tmp}}/vmcorral-debian-SUITE
# (with --bare vmcorral-debian-SUITE-bare): outside the work tree, so that
# no cleaning removes it. A root that is already there is reused as it is; a
# missing one is built once with mmdebstrap (well under a minute, about
# 165 to 225 MB; a bare one about 180 MB) from the Debian mirror this machine's apt uses, or from
# $VMC_DEBIAN_MIRROR. Nothing is mounted into it: whoever runs in it mounts
# what it needs in a mount namespace of its own (tools/release_check.sh),
# so a plain rm -rf removes it.
#
# Needs root privileges (mmdebstrap --mode=root). Prints the root's path
# and exits 0 when it is ready, 1 with the reason otherwise.
set -eu

BARE=0
if [ "${1:-}" = --bare ]; then
    BARE=1
    shift
fi
SUITE=${1:?usage: debian_root.sh [--bare] SUITE [ROOT]}
ROOT=${2:-${VMC_DEBIAN_ROOTS:-${TMPDIR:-/tmp}}/vmcorral-debian-$SUITE$([ $BARE = 0 ] || echo -bare)}
NAME=debian_root
# fail and apt_mirror, shared with the VirtualBox roots.
. "$(dirname "$0")/root_common.sh"

complete() {
    [ -f "$ROOT/etc/debian_version" ] && [ -x "$ROOT/usr/bin/apt-get" ] &&
        { [ $BARE = 1 ] || [ -x "$ROOT/usr/bin/python3" ]; }
}

build_root() {
    command -v mmdebstrap >/dev/null 2>&1 || fail "mmdebstrap is not installed (apt-get install mmdebstrap)"
    mirror=${VMC_DEBIAN_MIRROR:-$(apt_mirror)}
    [ -n "$mirror" ] || fail "no Debian mirror found in /etc/apt/sources.list*"
    if [ -d "$ROOT" ] && [ -n "$(ls -A "$ROOT" 2>/dev/null)" ]; then
        fail "$ROOT exists but is not a complete root; it is left alone (move it away to rebuild)"
    fi
    echo "debian_root: building $ROOT ($SUITE) from $mirror" >&2
    # The mirror may be a dated snapshot whose release files have expired.
    mmdebstrap --mode=root --variant=minbase $([ $BARE = 1 ] || echo --include=python3) \
        --aptopt='Acquire::Check-Valid-Until "false"' \
        "$SUITE" "$ROOT" "$mirror" >&2 || fail "mmdebstrap failed for $SUITE"
    complete || fail "$ROOT was built but is not complete (apt-get, python3)"
}

[ "$(id -u)" = 0 ] || fail "needs root privileges (mmdebstrap --mode=root); run it as root"

# One builder per root at a time; a second caller waits and then finds it.
mkdir -p "$(dirname "$ROOT")"
exec 9>"$ROOT.lock"
flock 9
complete || build_root
echo "$ROOT"

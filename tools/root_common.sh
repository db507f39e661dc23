# Shared by the scripts that make a Debian root for the tests of the real
# VirtualBox (tools/vbox_root.sh, tools/vm_root.sh); sourced, never run.
# The sourcing script sets NAME (its name in messages) and ROOT, then calls
# root_main with its arguments after defining root_complete (the root holds
# everything) and root_build (makes a missing root). The scripts that check
# something in Debian roots of several suites (tools/release_check.sh,
# tools/install_check.sh) use skip_check and check_suites; debian_root.sh
# uses fail and apt_mirror.

fail() {
    echo "$NAME: $*" >&2
    exit 1
}

# skip_check REASON: a check that cannot run here is skipped (exit 0) by
# hand and fails under CI (CI=true).
skip_check() {
    if [ "${CI:-}" = true ]; then
        echo "$NAME: FAILED: $*" >&2
        exit 1
    fi
    echo "$NAME: skipped: $*" >&2
    exit 0
}

# check_suites DONE SUITE...: the sourcing script's check_suite for each
# suite; exits 1 naming the suites that failed, else says DONE.
check_suites() {
    done_text=$1
    shift
    failed=""
    for suite in "$@"; do
        check_suite "$suite" || failed="$failed $suite"
    done
    if [ -n "$failed" ]; then
        echo "$NAME: FAILED in:$failed" >&2
        exit 1
    fi
    echo "$NAME: $done_text: $*"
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

# mmdebstrap_root SUITE COMPONENTS PACKAGES: a fresh root at $ROOT from this
# machine's mirror. The mirror may be a dated snapshot whose release files
# have expired.
mmdebstrap_root() {
    command -v mmdebstrap >/dev/null 2>&1 || fail "mmdebstrap is not installed (apt-get install mmdebstrap)"
    mirror=$(apt_mirror)
    [ -n "$mirror" ] || fail "no Debian mirror found in /etc/apt/sources.list*"
    if [ -d "$ROOT" ] && [ -n "$(ls -A "$ROOT" 2>/dev/null)" ]; then
        fail "$ROOT exists but is not complete; it is left alone (move it away to rebuild)"
    fi
    echo "$NAME: building $ROOT ($1) from $mirror" >&2
    mmdebstrap --mode=root --variant=apt --components="$2" --include="$3" \
        --aptopt='Acquire::Check-Valid-Until "false"' \
        "$1" "$ROOT" "$mirror" >&2 || fail "mmdebstrap failed"
}

mount_into_root() {
    if ! mountpoint -q "$ROOT/proc"; then mount -t proc proc "$ROOT/proc" || fail "cannot mount $ROOT/proc"; fi
    if ! mountpoint -q "$ROOT/dev"; then mount --bind /dev "$ROOT/dev" || fail "cannot mount $ROOT/dev"; fi
    if ! mountpoint -q "$ROOT/sys"; then mount --bind /sys "$ROOT/sys" || fail "cannot mount $ROOT/sys"; fi
}

# Releases what mount_into_root mounted (and whatever was mounted beneath
# it); the root itself stays for the next run.
unmount_root() {
    released=
    for d in proc dev sys; do
        if mountpoint -q "$ROOT/$d"; then
            umount -R "$ROOT/$d" 2>/dev/null || umount -R -l "$ROOT/$d" || fail "cannot unmount $ROOT/$d"
            released="$released /$d"
        fi
    done
    if [ -n "$released" ]; then
        echo "$NAME: unmounted$released from $ROOT" >&2
    else
        echo "$NAME: nothing was mounted in $ROOT" >&2
    fi
}

# root_main: --unmount releases the mounts of a root that is there; else
# the root is made ready. What a missing root needs (root_can_build, when
# the sourcing script defines it) is checked before anything is made, so a
# root that cannot be built leaves no lock file and no directory behind.
root_main() {
    [ "$(id -u)" = 0 ] || fail "needs root privileges (mmdebstrap --mode=root, mount, chroot); run it as root"
    if [ "$UNMOUNT" = 1 ] && [ ! -d "$ROOT" ]; then
        echo "$NAME: no root at $ROOT: nothing to unmount" >&2
        return 0
    fi
    if [ "$UNMOUNT" = 0 ] && ! root_complete && command -v root_can_build >/dev/null 2>&1; then
        root_can_build
    fi
    # One builder at a time; a second caller waits and then finds the root.
    mkdir -p "$(dirname "$ROOT")"
    exec 9>"$ROOT.lock"
    flock 9
    if [ "$UNMOUNT" = 1 ]; then
        unmount_root
        return 0
    fi
    root_complete || root_build
    root_complete || fail "$ROOT was built but is not complete"
    mount_into_root
    echo "$NAME: ready: $ROOT" >&2
}

# root_args "$@": sets UNMOUNT (--unmount given) and ROOT (the argument that
# is not an option, else $DEFAULT_ROOT).
root_args() {
    UNMOUNT=0
    given=
    for a in "$@"; do
        case "$a" in
        --unmount) UNMOUNT=1 ;;
        -*) fail "unknown option $a (usage: $NAME [--unmount] [ROOT])" ;;
        *) given=$a ;;
        esac
    done
    ROOT=${given:-$DEFAULT_ROOT}
}

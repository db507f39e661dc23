#!/bin/sh
# Makes the shipped files from the release build's wrapper (make release):
#
#   tools/release_dist.sh BUILT_WRAPPER DIST_DIR
#
# DIST_DIR/vmcorral        the wrapper, stripped, with a link to its symbols
# DIST_DIR/vmcorral.debug  its debug symbols, for crash backtraces (a plain
#                          file, not executable)
# DIST_DIR/SHA256SUMS      the checksums of both (sha256sum -c SHA256SUMS)
#
# Fails when the wrapper is not a static program, or not one that starts.
set -eu

built=${1:?usage: release_dist.sh BUILT_WRAPPER DIST_DIR}
dist=${2:?usage: release_dist.sh BUILT_WRAPPER DIST_DIR}

fail() {
    echo "release_dist: $*" >&2
    exit 1
}

[ -x "$built" ] || fail "$built is missing (build the release first)"
OBJCOPY=${OBJCOPY:-objcopy}
command -v "$OBJCOPY" >/dev/null 2>&1 || fail "$OBJCOPY is not installed (binutils)"
if command -v readelf >/dev/null 2>&1; then
    ! readelf -l "$built" | grep -q 'INTERP' || fail "$built is not statically linked"
    ! readelf -d "$built" 2>/dev/null | grep -q 'NEEDED' || fail "$built needs shared libraries"
fi

mkdir -p "$dist"
tmp="$dist/.vmcorral.$$"
trap 'rm -f "$tmp" "$tmp.debug"' EXIT
"$OBJCOPY" --only-keep-debug "$built" "$tmp.debug"
"$OBJCOPY" --strip-all "$built" "$tmp"
# The link names the symbols file as it is shipped, next to the binary.
cp "$tmp.debug" "$dist/vmcorral.debug"
chmod 644 "$dist/vmcorral.debug"
(cd "$dist" && "$OBJCOPY" --add-gnu-debuglink=vmcorral.debug "$(basename "$tmp")")
"$tmp" --version >/dev/null || fail "the stripped wrapper does not start"
mv -f "$tmp" "$dist/vmcorral"
if command -v sha256sum >/dev/null 2>&1; then
    (cd "$dist" && sha256sum vmcorral vmcorral.debug >SHA256SUMS)
else
    (cd "$dist" && shasum -a 256 vmcorral vmcorral.debug >SHA256SUMS)
fi
ls -l "$dist/vmcorral" "$dist/vmcorral.debug" >&2
cat "$dist/SHA256SUMS"

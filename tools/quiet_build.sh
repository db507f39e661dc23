#!/usr/bin/env bash
# Builds a configured build directory without the build's progress chatter
# (make, make test, make release ...):
#
#   tools/quiet_build.sh BUILD_DIR JOBS [TARGET...]
#
# The progress lines ("[ 42%] Building ...", "Built target ...", "Linking
# ...") are left out; what the compiler and the linker say (warnings,
# errors) is shown as it comes. One closing line says how many files were
# compiled and linked, or that everything was up to date. The whole output
# is kept in BUILD_DIR/build.log. A build that takes a while says how far
# it got every 10 seconds ("build: 40% after 20 s"). Exits with the build's
# status.
set -uo pipefail

build=${1:?usage: quiet_build.sh BUILD_DIR JOBS [TARGET...]}
jobs=${2:?usage: quiet_build.sh BUILD_DIR JOBS [TARGET...]}
shift 2
targets=()
for t in "$@"; do targets+=(--target "$t"); done

made=0
said=0
# progress LINE: every 10 s of the build (bash's SECONDS), the percentage
# of a "[ 40%] ..." line.
progress() {
    local percent
    [ $((SECONDS - said)) -ge 10 ] || return 0
    said=$SECONDS
    percent=${1#\[}
    percent=${percent%%\]*}
    echo "build: ${percent// /} after $SECONDS s"
}
while IFS= read -r line; do
    case "$line" in
    \[*%\]\ Building* | \[*%\]\ Linking* | \[*%\]\ Assembling* | \[*%\]\ Generating*)
        made=$((made + 1))
        progress "$line"
        ;;
    \[*%\]\ *) ;;
    "Consolidate compiler generated dependencies of target "*) ;;
    "-- Configuring done"* | "-- Generating done"* | "-- Build files have been written"* | "-- GLOB mismatch!") ;;
    *) printf '%s\n' "$line" ;;
    esac
done < <(cmake --build "$build" -j "$jobs" "${targets[@]}" 2>&1 | tee "$build/build.log"; echo "${PIPESTATUS[0]}" >"$build/build.status")
status=$(cat "$build/build.status" 2>/dev/null || echo 1)
rm -f "$build/build.status"
if [ "$status" != 0 ]; then
    echo "build: FAILED in $build (the whole output is in $build/build.log)"
elif [ "$made" -gt 0 ]; then
    [ "$made" = 1 ] && steps=step || steps=steps
    echo "build: $made $steps in $build (log in $build/build.log)"
else
    echo "build: $build is up to date"
fi
exit "$status"

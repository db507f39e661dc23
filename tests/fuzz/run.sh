#!/usr/bin/env bash
# Runs every harness of a fuzzing build for a fixed number of runs with a
# fixed seed, starting from its seed corpus (tests/fuzz/corpus/NAME).
# Usage: tests/fuzz/run.sh BUILD_DIR RUNS SEED
# New inputs go to BUILD_DIR/fuzz-corpus/NAME, crash inputs to
# BUILD_DIR/fuzz-artifacts/; the seed corpus is only read. Exits non-zero
# when any harness finds a crash, a leak or a broken promise.
set -uo pipefail
build=$(cd "$1" && pwd) runs=$2 seed=$3
here=$(cd "$(dirname "$0")" && pwd)
failed=()
mkdir -p "$build/fuzz-artifacts"
# The harnesses' scratch slots.
export TMPDIR="$build/fuzz-tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
for bin in "$build"/tests/fuzz/fuzz_*; do
    [ -x "$bin" ] || continue
    name=$(basename "$bin")
    seeds="$here/corpus/${name#fuzz_}"
    work="$build/fuzz-corpus/${name#fuzz_}"
    rm -rf "$work"
    mkdir -p "$work"
    echo "== $name: $runs runs, seed $seed"
    if ! "$bin" -runs="$runs" -seed="$seed" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
        -close_fd_mask=3 -print_final_stats=1 \
        -artifact_prefix="$build/fuzz-artifacts/$name-" "$work" "$seeds" \
        >"$build/fuzz-$name.log" 2>&1; then
        tail -n 60 "$build/fuzz-$name.log"
        failed+=("$name")
    else
        grep -E '^stat::number_of_executed_units|Done [0-9]+ runs' "$build/fuzz-$name.log" | tail -n 1
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found problems in: ${failed[*]} (inputs in $build/fuzz-artifacts/)"
    exit 1
fi
echo "fuzzing: no findings"

#!/usr/bin/env bash
# Runs every harness of a fuzzing build for a fixed number of runs with a
# fixed seed, starting from its seed corpus (tests/fuzz/corpus/NAME).
# Usage: [JOBS=N] tests/fuzz/run.sh BUILD_DIR RUNS SEED
# Up to JOBS harnesses (default: the number of CPUs) run at once, each one
# process with its own log, so the results do not depend on how many run
# together. New inputs go to BUILD_DIR/fuzz-corpus/NAME, crash inputs to
# BUILD_DIR/fuzz-artifacts/; the seed corpus is only read. Exits non-zero
# when any harness finds a crash, a leak or a broken promise.
set -uo pipefail
build=$(cd "$1" && pwd) runs=$2 seed=$3
here=$(cd "$(dirname "$0")" && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
mkdir -p "$build/fuzz-artifacts"
# The harnesses' scratch slots.
export TMPDIR="$build/fuzz-tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"

# run_one NAME BIN: one harness; its status is in BUILD_DIR/fuzz-NAME.status.
run_one() {
    local name=$1 bin=$2
    local seeds="$here/corpus/${name#fuzz_}" work="$build/fuzz-corpus/${name#fuzz_}"
    rm -rf "$work"
    mkdir -p "$work"
    "$bin" -runs="$runs" -seed="$seed" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
        -close_fd_mask=3 -print_final_stats=1 \
        -artifact_prefix="$build/fuzz-artifacts/$name-" "$work" "$seeds" \
        >"$build/fuzz-$name.log" 2>&1
    echo $? >"$build/fuzz-$name.status"
}

names=()
for bin in "$build"/tests/fuzz/fuzz_*; do
    [ -x "$bin" ] || continue
    name=$(basename "$bin")
    names+=("$name")
    rm -f "$build/fuzz-$name.status"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    run_one "$name" "$bin" &
done
wait

failed=()
for name in "${names[@]}"; do
    echo "== $name: $runs runs, seed $seed"
    if [ "$(cat "$build/fuzz-$name.status" 2>/dev/null)" != 0 ]; then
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

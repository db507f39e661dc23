#!/usr/bin/env bash
# Runs a selection of a build's CTest tests, one line per finished test, the
# whole output of a failed one after it (make test, test-vbox, test-vm):
#
#   tools/run_tests.sh BUILD_DIR JOBS PER_JOB [CTEST ARGUMENTS...]
#
# Most tests wait far more than they compute (a whole job under the
# stand-ins spends its time in one-second supervision passes and sleeping
# stand-in VMs), so PER_JOB tests run at once for each of the JOBS cores:
# JOBS * PER_JOB at a time. The CTEST ARGUMENTS choose the tests, mostly by
# label (-L / -LE, see tests/CMakeLists.txt). Exits with ctest's status.
set -uo pipefail

build=${1:?usage: run_tests.sh BUILD_DIR JOBS PER_JOB [CTEST ARGUMENTS...]}
jobs=${2:?usage: run_tests.sh BUILD_DIR JOBS PER_JOB [CTEST ARGUMENTS...]}
per_job=${3:?usage: run_tests.sh BUILD_DIR JOBS PER_JOB [CTEST ARGUMENTS...]}
shift 3
case "$jobs$per_job" in
*[!0-9]* | '') echo "run_tests: JOBS and PER_JOB must be whole numbers" >&2; exit 2 ;;
esac
parallel=$((jobs * per_job))
[ "$parallel" -ge 1 ] || parallel=1
costs=$(cd "$(dirname "$0")/../tests" && pwd)/test_costs.txt
cd "$build" || exit 2

# ctest starts the tests that took longest in the build's last run first
# (Testing/Temporary/CTestCostData.txt). A build that ran none yet (a fresh
# clone, CI) would start them in the order they were defined, the longest
# maybe last, with the others long done; it starts from tests/test_costs.txt
# instead, the times of one run of every suite in that form (copied from a
# build after make test, test-vbox and test-vm). A test it does not name
# starts last there once; ctest keeps the build's own times from then on.
if [ ! -e Testing/Temporary/CTestCostData.txt ] && [ -f "$costs" ]; then
    mkdir -p Testing/Temporary && cp "$costs" Testing/Temporary/CTestCostData.txt
fi

# Said first: ctest starts the tests that took longest in the last run
# first, so a second run's first result lines come only when those end
# (about 40 s into the normal suite).
count=$(ctest -N "$@" 2>/dev/null | sed -n 's/^Total Tests: //p')
echo "tests: ${count:-?} in $build, $parallel at a time ($jobs jobs x $per_job); the longest (as the last run timed them) start first, so the first results can take a while"

# ctest prints a start line and a padded result line per test; only the
# result stays, without the padding: "12/484 Passed 1.20 s Suite.Name".
# Everything else (a failed test's output, the summary) passes unchanged.
ctest --output-on-failure --no-tests=error --no-label-summary --timeout 600 -j "$parallel" "$@" 2>&1 |
    sed -u -E \
        -e '/^Test project /d' -e '/^ *Start +[0-9]+: /d' \
        -e 's/^ *([0-9]+\/[0-9]+) +Test +#[0-9]+: ([^ ]+) [ .]*(.*[^ ]) +([0-9.]+) sec$/\1 \3 \4 s \2/'
exit "${PIPESTATUS[0]}"

#!/usr/bin/env bash
# Builds both trees and runs every test: unit tests natively (with sanitizers) and under
# qemu-arm, the fuzzer for a bounded time, and the system tests that boot the image under
# qemu-system-arm. ctest runs the tests of each tree in parallel.
# The build and each tree's tests write their output to build/logs/{build,test-host,test-arm}.log;
# the terminal shows one line per stage with its time and counts, then the total. A failed test's
# output is shown from its tree's log; a failed build shows the end of its log.
# OVREL_VERBOSE=1 shows all output as it comes (CI).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
stage_verbose=${OVREL_VERBOSE:-0}
source "$top/tools/stages.sh"

# Layout first: it takes a second, names every file clang-format would change, and fails the
# command at the end without holding back the tests.
format_ok=1
if run_stage format format bash "$top/tools/check_format.sh"; then
  stage_done "$(tail -n 1 "$(stage_log format)")"
else
  stage_failed format format
  format_ok=0
fi

if run_stage build build bash "$top/tools/build.sh"; then
  stage_done
else
  stage_failed build build
  exit 1
fi

# The output of each failed test in a ctest log: from its result line up to the next test's.
failed_outputs() {
  awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
         show = ($0 ~ /\*\*\*/)   # ***Failed, ***Timeout, ***Exception, ***Not Run
       }
       /^ *Start +[0-9]+: / || /tests passed, / { show = 0 }
       show' "$1"
}

passed=0
failed=0
broken=()
for tree in host arm; do
  log=test-$tree
  run_stage "$tree tests" "$log" ctest --test-dir "$top/build/$tree" -j "$jobs" \
    --output-on-failure --timeout 900
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' \
            "$(stage_log "$log")" | tail -n 1)
  if [ -z "$summary" ]; then
    stage_failed "$tree tests" "$log" "no test summary"
    failed=$((failed + 1))
    continue
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  if [ "$bad" -eq 0 ]; then
    stage_done "$total passed"
  else
    printf '%7s s  %s passed, %s FAILED\n' "$stage_time" "$((total - bad))" "$bad"
    broken+=("$tree")
  fi
done

for tree in "${broken[@]}"; do
  log=$(stage_log "test-$tree")
  if [ "$stage_verbose" != 1 ]; then
    echo
    echo "=== failed tests of the $tree tree, with their output ==="
    failed_outputs "$log"
  fi
  echo "=== the $tree tree's failed tests (whole output in $(stage_path "$log")):"
  sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ' || true
done
echo "all trees: $passed passed, $failed failed"
[ "$format_ok" -eq 1 ] || echo "the layout check failed: see $(stage_path "$(stage_log format)")"
[ "$failed" -eq 0 ] && [ "$format_ok" -eq 1 ]

#!/usr/bin/env bash
# Builds both trees and runs every test: unit tests natively (with sanitizers) and under
# qemu-arm, the fuzzer for a bounded time, and the system tests that boot the image under
# qemu-system-arm. ctest runs the tests of each tree in parallel.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
"$top/tools/build.sh" || exit 1

passed=0
failed=0
for tree in host arm; do
  log=$(mktemp)
  ctest --test-dir "$top/build/$tree" -j "$jobs" --output-on-failure --timeout 900 2>&1 | tee "$log"
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  rm -f "$log"
  if [ -z "$summary" ]; then
    echo "test.sh: no test summary from the $tree tree" >&2
    failed=$((failed + 1))
    continue
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done
echo "all trees: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# Installs what is missing, builds the three trees and runs every test: all tests of the
# release build, every test program under ASan+UBSan, the concurrency tests under TSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

passed=0
failed=0
status=0
run_ctest() {
  local tree=$1
  local log
  log=$(mktemp)
  if [ -n "$(ctest --test-dir "build/$tree" -N 2>/dev/null | grep -E '^Total Tests: [1-9]')" ]; then
    ctest --test-dir "build/$tree" --output-on-failure -j "$(nproc)" --timeout 900 2>&1 | tee "$log" || status=1
    local line
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
    if [ -n "$line" ]; then
      local total fails
      total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
      fails=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
      passed=$((passed + total - fails))
      failed=$((failed + fails))
    else
      status=1
    fi
  fi
  rm -f "$log"
}

for tree in release asan tsan; do
  echo "== build $tree"
  bash scripts/build.sh "$tree"
done

# Services the host-facing tests need (display, sound server), stopped on exit.
source scripts/services.sh
start_services
trap stop_services EXIT

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
for tree in release asan tsan; do
  echo "== test $tree"
  run_ctest "$tree"
done

echo "total: $passed passed, $failed failed"
[ "$failed" -eq 0 ] || status=1
exit $status

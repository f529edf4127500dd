#!/usr/bin/env bash
# Sets everything up and runs every test: the AddressSanitizer + UBSan build, the
# ThreadSanitizer build of the engine, and the Release build. Each build replays the fuzz
# corpus too. The run closes with one line that adds up the three CTest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
JOBS=$(nproc)
export QT_QPA_PLATFORM=offscreen

status=0
total=0
failed=0
skipped=0
run_tests() {  # <dir> <build type>
  local dir=$1 type=$2 log
  log=$(mktemp)
  echo "== tests: $type"
  if ! ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --no-tests=error | tee "$log"; then
    status=1
  fi
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [[ -z "$line" ]]; then
    status=1
  else
    total=$((total + $(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")))
  fi
  skipped=$((skipped + $(grep -c '(Skipped)' "$log" || true)))
  rm -f "$log"
}

run_build() {  # <dir> <build type>
  local dir=$1 type=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DKV_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$dir" -j "$JOBS"
  run_tests "$dir" "$type"
}

run_build build/asan Asan
run_build build/tsan Tsan
run_tests build/release Release
echo "tests: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
exit $status

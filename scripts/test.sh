#!/usr/bin/env bash
# Sets everything up and runs every test: the AddressSanitizer + UBSan build, the
# ThreadSanitizer build of the engine, and the Release build (whose CTest summary closes
# the run). Each build replays the fuzz corpus too.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
JOBS=$(nproc)
export QT_QPA_PLATFORM=offscreen

status=0
run_build() {  # <dir> <build type>
  local dir=$1 type=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DKV_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$dir" -j "$JOBS"
  echo "== tests: $type"
  if ! ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --no-tests=error; then
    status=1
  fi
}

run_build build/asan Asan
run_build build/tsan Tsan
echo "== tests: Release"
ctest --test-dir build/release -j "$JOBS" --output-on-failure --no-tests=error || status=1
exit $status

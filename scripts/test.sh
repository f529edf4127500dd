#!/usr/bin/env bash
# Sets everything up and runs every test: the AddressSanitizer + UBSan build, the
# ThreadSanitizer build of the engine, and the Release build. Each build replays the fuzz
# corpus too. Each phase prints one line with its time; the builds' and CTest's own output
# goes to build/logs/, and the output of failing tests is shown. The run closes with one
# line that adds up the three CTest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. scripts/phases.sh
JOBS=$(nproc)
export QT_QPA_PLATFORM=offscreen

status=0
total=0
failed=0
skipped=0

# What CTest printed of the tests that did not pass: each one's result line with its output
# (--output-on-failure puts it right below), then CTest's list of them.
failed_tests_output() {
  awk '
    /^ *Start +[0-9]+: / { show = 0; next }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { show = ($0 !~ / Passed |\*\*\*Skipped|Not Run/) }
    /^[0-9]+% tests passed/ { show = 0 }
    /^The following tests FAILED:/ { show = 1 }
    show { print "  | " $0 }
  ' "$1"
}

run_tests() {  # <dir> <build type>
  local dir=$1 type=$2 log rc=0 line
  log=$KV_LOG_DIR/${type,,}-ctest.log
  phase_start tests "$type: run"
  phase_logged "$log" ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --no-tests=error || rc=$?
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [[ -z "$line" ]]; then
    status=1
    phase_failed "$rc"
    return
  fi
  total=$((total + $(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")))
  failed=$((failed + $(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")))
  skipped=$((skipped + $(grep -c '(Skipped)' "$log" || true)))
  phase_done "$line"
  if ((rc)); then
    status=1
    failed_tests_output "$log"
  fi
}

run_build() {  # <dir> <build type>
  local dir=$1 type=$2
  phase_start tests "$type: configure $dir"
  phase_or_exit "$KV_LOG_DIR/${type,,}-configure.log" \
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DKV_BUILD_BENCHMARKS=OFF
  phase_done
  phase_warnings "$KV_LOG_DIR/${type,,}-configure.log"
  phase_start tests "$type: build $dir"
  phase_or_exit "$KV_LOG_DIR/${type,,}-build.log" cmake --build "$dir" -j "$JOBS"
  phase_done
  run_tests "$dir" "$type"
}

run_build build/asan Asan
run_build build/tsan Tsan
run_tests build/release Release
echo "tests: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
exit $status

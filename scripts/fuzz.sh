#!/usr/bin/env bash
# Fuzzes the engine's readers with libFuzzer (clang, AddressSanitizer + UBSan) in build/fuzz.
#   scripts/fuzz.sh                       list the targets (tests/fuzz/fuzz_<target>.cpp)
#   scripts/fuzz.sh <target> [seconds]    fuzz for that long (default 300) on a working copy
#                                         of tests/fuzz/corpus/<target>/
#   scripts/fuzz.sh --merge <target>      add what the runs found that reaches new code to
#                                         tests/fuzz/corpus/<target>/ (commit it afterwards)
# Further arguments after "--" go to the fuzzer as they are (for example -jobs=8).
# Crashing inputs land in build/fuzz/artifacts/<target>/ (logs of -jobs runs in
# build/fuzz/logs/<target>/); replay one with
#   build/fuzz/tests/fuzz/fuzz_<target> <file>
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build/fuzz
# The engine reserves what a header declares (up to 4 GiB) and must fail cleanly when that
# cannot be had. The sanitizer refuses single allocations above 2 GiB, returning null, so
# the fuzzer's own limits (which count a refused allocation as a crash) are never reached
# by a request the engine is meant to survive; they stay there for real runaway growth.
RSS_LIMIT_MB=3072
MALLOC_LIMIT_MB=3072
export ASAN_OPTIONS="allocator_may_return_null=1:max_allocation_size_mb=2048:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

targets() {
  for f in tests/fuzz/fuzz_*.cpp; do
    f=${f##*/fuzz_}
    echo "${f%.cpp}"
  done
}

usage() {
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
  echo "targets: $(targets | tr '\n' ' ')"
  exit "${1:-0}"
}

merge=0
if [[ "${1:-}" == "--merge" ]]; then
  merge=1
  shift
fi
[[ $# -ge 1 ]] || usage 0
target=$1
shift
[[ -f tests/fuzz/fuzz_$target.cpp ]] || { echo "no fuzz target '$target'" >&2; usage 1; }
seconds=300
if [[ $# -ge 1 && "$1" != "--" ]]; then
  seconds=$1
  shift
fi
[[ "${1:-}" == "--" ]] && shift

command -v clang++ >/dev/null || { echo "clang++ not found: run scripts/setup.sh --no-build" >&2; exit 1; }
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Asan \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DKV_ENGINE_ONLY=ON -DKV_FUZZ=ON -DKV_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" --target "fuzz_$target"

root=$PWD
fuzzer=$root/$BUILD/tests/fuzz/fuzz_$target
seeds=$root/tests/fuzz/corpus/$target
work=$root/$BUILD/work/$target
artifacts=$root/$BUILD/artifacts/$target
logs=$root/$BUILD/logs/$target
mkdir -p "$seeds" "$work" "$artifacts" "$logs"
# With -jobs the fuzzer writes fuzz-<n>.log files into the current folder.
cd "$logs"
limits=(-rss_limit_mb=$RSS_LIMIT_MB -malloc_limit_mb=$MALLOC_LIMIT_MB -timeout=10)

if ((merge)); then
  # Only inputs that reach code (edges, not hit counts) the committed corpus does not are
  # added, which keeps the committed corpus to a few dozen small files.
  before=$(find "$seeds" -type f | wc -l)
  "$fuzzer" -merge=1 -use_counters=0 "${limits[@]}" "$@" "$seeds" "$work"
  after=$(find "$seeds" -type f | wc -l)
  echo "fuzz: $seeds holds $after inputs ($((after - before)) new)"
  exit 0
fi

# The committed corpus is only read; new inputs go to the working copy.
cp -n "$seeds"/* "$work"/ 2>/dev/null || true
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
  "${limits[@]}" "$@" "$work"

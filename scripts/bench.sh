#!/usr/bin/env bash
# Builds the Release configuration (build/release) and runs every benchmark program
# (tests/bench/bench_*.cpp), one after another, printing their figures. The suffix-sort
# comparison needs libdivsufsort, which is installed here when missing; it is used by the
# benchmark only.
#   scripts/bench.sh            every benchmark
#   scripts/bench.sh <name>     only bench_<name>
set -euo pipefail
cd "$(dirname "$0")/.."

if ! dpkg-query -W -f='${Status}' libdivsufsort-dev 2>/dev/null | grep -q "install ok installed"; then
  echo "bench: installing libdivsufsort-dev"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends libdivsufsort-dev || {
    apt-get update -qq && apt-get install -y -qq --no-install-recommends libdivsufsort-dev
  }
fi

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build/release -j "$(nproc)"

status=0
for src in tests/bench/bench_*.cpp; do
  name=$(basename "$src" .cpp)
  [[ $# -ge 1 && "$name" != "bench_$1" ]] && continue
  echo "== $name"
  build/release/tests/bench/"$name" || status=1
done
exit $status

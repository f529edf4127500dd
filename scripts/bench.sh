#!/usr/bin/env bash
# Builds the Release configuration (build/release) and runs every benchmark program
# (tests/bench/bench_*.cpp), one after another, printing their figures. bench_parse also
# reads large real executables from Debian packages fetched below. The suffix-sort
# comparison needs libdivsufsort, which is installed here when missing; it is used by the
# benchmark only. The patch benchmark compares with xdelta3 and zstd (run as programs,
# installed here when missing) on libcrypto.so.3 and libssl.so.3 of the two newest libssl3
# versions that apt-cache madison lists, downloaded once into build/release/bench_data/.
# The whole-update benchmark (bench_update.py) also needs libllvm14 and libllvm15, fetched
# below, and curl and GNU time, installed when missing.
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

need_program() {  # <package>
  command -v "$1" >/dev/null && return 0
  echo "bench: installing $1"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "$1" || {
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "$1"
  }
}

# Writes build/release/bench_data/patch_pairs.txt: "<name> <old> <new>" per line.
fetch_patch_pairs() {
  local data=$PWD/build/release/bench_data versions=() v dir work
  mkdir -p "$data"
  mapfile -t versions < <(apt-cache madison libssl3 | awk -F'|' '{gsub(/ /, "", $2); print $2}' |
    sort -u -V -r | head -n 2)
  if ((${#versions[@]} < 2)); then
    echo "bench: apt-cache madison lists fewer than two libssl3 versions" >&2
    : >"$data/patch_pairs.txt"
    return 0
  fi
  for v in "${versions[@]}"; do
    dir=$data/libssl3/$v
    [[ -f "$dir/libcrypto.so.3" && -f "$dir/libssl.so.3" ]] && continue
    work=$(mktemp -d)
    (cd "$work" && apt-get download "libssl3=$v" >/dev/null && dpkg-deb -x ./*.deb x)
    mkdir -p "$dir"
    cp "$work"/x/usr/lib/*/libcrypto.so.3 "$work"/x/usr/lib/*/libssl.so.3 "$dir"/
    rm -rf "$work"
  done
  # versions[0] is the newer one.
  echo "bench: patch pairs of libssl3 ${versions[1]} (old) and ${versions[0]} (new)"
  {
    for lib in libcrypto.so.3 libssl.so.3; do
      echo "$lib $data/libssl3/${versions[1]}/$lib $data/libssl3/${versions[0]}/$lib"
    done
  } >"$data/patch_pairs.txt"
  export KV_BENCH_DATA=$data
}

if [[ $# -eq 0 || "$1" == "patch" ]]; then
  need_program xdelta3
  need_program zstd
  fetch_patch_pairs
fi

# Large real executables for bench_parse: Debian packages fetched with apt-get download and
# unpacked (never installed) into build/bench-inputs/root, once.
bench_inputs=$PWD/build/bench-inputs
bench_packages=(libllvm15 libclang-cpp15 lib32go21 lib32stdc++6 libgo21-armhf-cross
  libstdc++6-armhf-cross libc6-armhf-cross gcc-mingw-w64-i686-win32-runtime
  gcc-mingw-w64-x86-64-win32-runtime)
if [[ ! -f "$bench_inputs/unpacked" && ( $# -eq 0 || "$1" == parse ) ]]; then
  echo "bench: fetching ${bench_packages[*]}"
  rm -rf "$bench_inputs"
  mkdir -p "$bench_inputs/debs" "$bench_inputs/root"
  (cd "$bench_inputs/debs" && { apt-get download "${bench_packages[@]}" 2>/dev/null ||
    { apt-get update -qq && apt-get download "${bench_packages[@]}" 2>/dev/null; }; })
  for deb in "$bench_inputs"/debs/*.deb; do dpkg-deb -x "$deb" "$bench_inputs/root"; done
  touch "$bench_inputs/unpacked"
fi
export KV_BENCH_INPUTS="$bench_inputs/root"

# The whole-update benchmark patches libLLVM-14 into libLLVM-15: Debian's libllvm14 and
# libllvm15, fetched with apt-get download and unpacked (never installed) once.
update_inputs=$PWD/build/bench-inputs/update
if [[ ! -f "$update_inputs/unpacked" && ( $# -eq 0 || "$1" == update ) ]]; then
  echo "bench: fetching libllvm14 libllvm15"
  rm -rf "$update_inputs"
  mkdir -p "$update_inputs/debs" "$update_inputs/root"
  (cd "$update_inputs/debs" && { apt-get download libllvm14 libllvm15 2>/dev/null ||
    { apt-get update -qq && apt-get download libllvm14 libllvm15 2>/dev/null; }; })
  for deb in "$update_inputs"/debs/*.deb; do dpkg-deb -x "$deb" "$update_inputs/root"; done
  touch "$update_inputs/unpacked"
fi
if [[ $# -eq 0 || "$1" == update ]]; then
  need_program curl
  if [[ ! -x /usr/bin/time ]]; then  # GNU time; "time" alone is the shell's keyword
    echo "bench: installing time"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq --no-install-recommends time || {
      apt-get update -qq && apt-get install -y -qq --no-install-recommends time
    }
  fi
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
# Benchmarks that drive whole programs are Python scripts (bench_<name>.py).
for src in tests/bench/bench_*.py; do
  name=$(basename "$src" .py)
  [[ $# -ge 1 && "$name" != "bench_$1" ]] && continue
  echo "== $name"
  python3 "$src" --build build/release --llvm "$update_inputs/root/usr/lib/x86_64-linux-gnu" || status=1
done
exit $status

#!/usr/bin/env bash
# Installs every Debian package the project needs (only those missing, so a second run is
# quick) and builds the project in Release into build/release. Configuring makes a local
# signing key pair under build/release/keys/ unless KV_RSA_PUBLIC_KEY_DER names a key.
#   scripts/setup.sh            packages + Release build
#   scripts/setup.sh --no-build packages only
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkgconf
  qtbase5-dev qttools5-dev qttools5-dev-tools
  libprotobuf-dev protobuf-compiler
  libtomcrypt-dev libtommath-dev
  liblzma-dev zlib1g-dev libboost-dev libgtest-dev
  libdivsufsort-dev  # reference of the suffix-sort benchmark only
  openssl python3
  clang lld libclang-rt-14-dev
  xvfb imagemagick  # the demo runs the updater in a virtual display and takes a screenshot
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: every package is installed"
fi

[[ "${1:-}" == "--no-build" ]] && exit 0

JOBS=$(nproc)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$JOBS"

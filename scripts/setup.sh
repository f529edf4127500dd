#!/usr/bin/env bash
# Installs every Debian package the project needs (only those missing, so a second run
# installs nothing) and builds the project in Release into build/release. Configuring makes a
# local signing key pair under build/release/keys/ unless KV_RSA_PUBLIC_KEY_DER names a key.
# Each phase prints one line with its time; the programs' own output goes to build/logs/.
#   scripts/setup.sh            packages + Release build
#   scripts/setup.sh --no-build packages only
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/phases.sh

PACKAGES=(
  build-essential cmake ninja-build pkgconf
  qtbase5-dev qttools5-dev qttools5-dev-tools
  libprotobuf-dev protobuf-compiler
  libtomcrypt-dev libtommath-dev
  libssl-dev  # OpenSSL's libcrypto, for the file hash
  liblzma-dev zlib1g-dev libboost-dev libgtest-dev
  libcurl4-openssl-dev  # the HTTP transport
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

install_packages() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"
}

phase_start setup packages
if ((${#missing[@]})); then
  phase_or_exit "$KV_LOG_DIR/packages.log" install_packages "${missing[@]}"
  phase_done "installed ${#missing[@]} of ${#PACKAGES[@]}: ${missing[*]}"
else
  phase_done "all ${#PACKAGES[@]} are installed"
fi

[[ "${1:-}" == "--no-build" ]] && exit 0

JOBS=$(nproc)
phase_start setup "configure build/release"
phase_or_exit "$KV_LOG_DIR/release-configure.log" cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
phase_done
phase_warnings "$KV_LOG_DIR/release-configure.log"
if grep -q "trusts a key made for the tests" "$KV_LOG_DIR/release-configure.log"; then
  echo "setup: that warning is expected here: the demo and the tests sign their releases with" \
    "this test key. A build to ship names its own key."
fi

phase_start setup "build build/release"
phase_or_exit "$KV_LOG_DIR/release-build.log" cmake --build build/release -j "$JOBS"
phase_done

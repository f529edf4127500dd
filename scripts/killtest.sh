#!/usr/bin/env bash
# Ends the updater with SIGKILL at every point of the sample two-step update and starts it
# again until the update is done (tests/e2e/kill_resume.py, which prints each point's seed,
# the phase it hit and the command that replays it). CTest runs twenty of the points in the
# Release build (e2e_kill_resume); this runs them all.
#   scripts/killtest.sh [--asan] [kill_resume.py options: --points LIST --seed N --jobs N ...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build/release
TYPE=Release
DEFAULTS=(--jobs 6)
if [[ "${1:-}" == "--asan" ]]; then
  BUILD=build/asan
  TYPE=Asan
  DEFAULTS=(--jobs 4 --timeout 600)  # the sanitizers make each step several times slower
  shift
fi
scripts/setup.sh --no-build
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="$TYPE" >/dev/null
cmake --build "$BUILD" -j8 --target update kv_open kvpatch_tool update_translations
exec python3 tests/e2e/kill_resume.py --build "$BUILD" "${DEFAULTS[@]}" "$@"

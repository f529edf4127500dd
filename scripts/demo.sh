#!/usr/bin/env bash
# The updater's main job, end to end: sets everything up, builds Release, and brings a
# sample "Korvane 3 Client.app" from 3.0.40 to 3.0.41 in the updater's two steps, in a real
# window (in a virtual display when there is none), against our own version server,
# download area and banner server on 127.0.0.1. It prints one line per check and keeps the
# logs and a screenshot of step two in build/demo/. tests/e2e/two_step_update.py does the
# work; CTest runs the same driver headless.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. scripts/phases.sh

BUILD=build/release
cmake --build "$BUILD" --target update kv_open kvpatch_tool update_translations >/dev/null
echo "demo: run tests/e2e/two_step_update.py, one line per check:"
phase_clock
status=0
python3 tests/e2e/two_step_update.py --build "$BUILD" --out build/demo "$@" || status=$?
if ((status)); then
  echo "demo: run FAILED with status $status after $(phase_took)"
else
  echo "demo: run done ($(phase_took); the logs and the screenshot are in build/demo/)"
fi
exit $status

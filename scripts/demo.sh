#!/usr/bin/env bash
# Sets everything up and runs the updater's main job as far as it stands: the updater,
# installed in a sample client bundle, starts without a version number, asks our own
# version server on 127.0.0.1 for the current release of its channel and becomes ready
# with it; the start two seconds after launch is refused while the answer is pending. The
# log file's lines are printed. A second run with a version number that is no number shows the error box (the
# box-answering test build) and the exit code 1.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

BUILD=build/release
cmake --build "$BUILD" --target update update_boxtest kv_open >/dev/null
PORT=$(sed -n 's/^#define KV_VERSION_SERVER_PORT \([0-9]*\)$/\1/p' "$BUILD/generated/kv_addresses.h")

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/kv_demo_XXXXXX")
SERVER_PID=""
UPDATER_PID=""
cleanup() {
  [[ -n "$UPDATER_PID" ]] && kill "$UPDATER_PID" 2>/dev/null || true
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$ROOT"
}
trap cleanup EXIT

# The sample bundle tree, a private temporary directory with the log marker, and a private
# configuration folder.
MACOS="$ROOT/Applications/Korvane 3 Client.app/Contents/SharedSupport/update.app/Contents/MacOS"
mkdir -p "$MACOS" "$ROOT/tmp" "$ROOT/config"
chmod 700 "$ROOT/tmp"
cp "$BUILD/src/update" "$MACOS/update"
touch "$ROOT/tmp/kv3_update_log"
export TMPDIR="$ROOT/tmp" KV3_CONFIG_DIR="$ROOT/config" XDG_RUNTIME_DIR="$ROOT/tmp"
export QT_QPA_PLATFORM=offscreen LC_ALL=C

echo
echo "== version server on 127.0.0.1:$PORT: stable 640 (3.0.40), beta 700 (3.1.0), answering after 3 s"
python3 tests/servers/version_server.py --port "$PORT" --delay 3 \
  --channels "stable:640:3.0.40,beta:700:3.1.0" > "$ROOT/server.out" &
SERVER_PID=$!
for _ in $(seq 100); do grep -q READY "$ROOT/server.out" 2>/dev/null && break; sleep 0.1; done

echo "== updater started without arguments, as a new user would"
"$MACOS/update" &
UPDATER_PID=$!
for _ in $(seq 150); do
  grep -qs "Configuration ready for version" "$ROOT"/tmp/korvane_update_log/*.log && break
  sleep 0.1
done
kill "$UPDATER_PID" 2>/dev/null || true
wait "$UPDATER_PID" 2>/dev/null || true
UPDATER_PID=""

LOG=$(ls "$ROOT"/tmp/korvane_update_log/*.log)
echo "== its log file, $(basename "$LOG"):"
cat "$LOG"
echo
READY=$(grep -o "Configuration ready for version .*" "$LOG" || true)
if [[ -n "$READY" ]]; then
  echo "Result: ${READY#Configuration }"
else
  echo "Result: the updater did not become ready" >&2
  exit 1
fi

echo
echo "== a version number that is no number (test build that answers message boxes)"
cp "$BUILD/tests/app/update_boxtest" "$MACOS/update"
set +e
"$MACOS/update" client_macosx abc 2> "$ROOT/boxes.err"
CODE=$?
set -e
grep "^KV_BOX" "$ROOT/boxes.err" || true
echo "exit code: $CODE"

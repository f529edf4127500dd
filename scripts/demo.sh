#!/usr/bin/env bash
# Sets everything up and runs the updater's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "Built:"
find build/release -maxdepth 3 -type f \( -name '*.a' -o -perm -u+x \) ! -name '*.sh' ! -path '*/CMakeFiles/*' | sort

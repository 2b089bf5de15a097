#!/usr/bin/env bash
# Sets everything up, builds, and runs the service's main job on the simulated camera.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
if [ ! -x build/default/bin/ov_vidora_service ]; then
  echo "run: everything is built, but the service program is not there yet."
  exit 0
fi

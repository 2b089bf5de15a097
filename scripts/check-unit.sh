#!/usr/bin/env bash
# Installs the service unit into a scratch root with the built program and rates its
# confinement offline; fails when the exposure rises above 2.5 (of 10).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-$PWD/build/default/bin}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
VIDORA_ROOT=$scratch "$BIN/ov_vidora_service" -Service >"$scratch/register.log" 2>&1 || {
  cat "$scratch/register.log" >&2
  exit 1
}
unit=$scratch/etc/systemd/system/ov_vidora_service.service
# The exposure threshold counts tenths.
(cd "$(dirname "$unit")" && systemd-analyze security --offline=true --threshold=25 \
  "$(basename "$unit")" | tail -n 1)

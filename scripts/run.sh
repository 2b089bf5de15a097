#!/usr/bin/env bash
# Sets everything up, builds, and runs the service's main job on the simulated camera:
# the service in plain-process mode (on a private session bus when none is running),
# the simulated camera plugged in with its arm open, a live status line until Ctrl-C, and one
# snapshot of the page once the preview has found it (colour PNG and black-and-white TIFF),
# and vidora-web with the live preview in a browser (VIDORA_WEB_LISTEN, default
# 127.0.0.1:8750; the page's address is printed).
# VIDORA_RUN_NO_BUILD=1 skips set-up and build (the tests of this script use it).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${VIDORA_RUN_NO_BUILD:-0}" != 1 ]; then
  bash scripts/setup.sh
  source scripts/env.sh
  cmake --preset default >/dev/null
  cmake --build --preset default
fi
BIN=$PWD/build/default/bin
if [ ! -x "$BIN/ov_vidora_service" ]; then
  echo "run: everything is built, but the service program is not there yet."
  exit 0
fi

DEMO=${VIDORA_DEMO_DIR:-$PWD/.demo}
mkdir -p "$DEMO"
export VIDORA_ROOT=${VIDORA_ROOT:-$DEMO/root}
export VIDORA_SHM_PREFIX=${VIDORA_SHM_PREFIX:-demo_}
export VIDORA_BUS=session
mkdir -p "$VIDORA_ROOT"

BUS_PID=""
SERVICE_PID=""
VIEWER_PID=""
SNAPSHOT_PID=""
WEB_PID=""
# The bus daemon and the service get SIGTERM from the kernel when this script
# ends, however it ends (a second Ctrl-C, a closed terminal, a broken pipe).
CHILD="setpriv --pdeathsig TERM"
cleanup() {
  # Nothing may interrupt the clean-up half-way: further Ctrl-C, a vanished
  # terminal or a closed pipe on our output would leave the bus daemon behind.
  trap '' INT TERM HUP PIPE
  trap - EXIT
  set +e
  if [ -n "$SNAPSHOT_PID" ]; then
    kill -TERM "$SNAPSHOT_PID" 2>/dev/null
    wait "$SNAPSHOT_PID" 2>/dev/null
  fi
  if [ -n "$WEB_PID" ]; then
    kill -TERM "$WEB_PID" 2>/dev/null
    wait "$WEB_PID" 2>/dev/null
  fi
  if [ -n "$VIEWER_PID" ]; then
    kill -TERM "$VIEWER_PID" 2>/dev/null
    wait "$VIEWER_PID" 2>/dev/null
  fi
  if [ -n "$SERVICE_PID" ] && kill -0 "$SERVICE_PID" 2>/dev/null; then
    echo "run: stopping the service" 2>/dev/null
    kill -TERM "$SERVICE_PID" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$SERVICE_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
  if [ -n "$BUS_PID" ]; then
    kill -TERM "$BUS_PID" 2>/dev/null
    for _ in $(seq 1 50); do
      kill -0 "$BUS_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$BUS_PID" 2>/dev/null
    wait "$BUS_PID" 2>/dev/null
  fi
  echo "run: done (service log: $DEMO/service.log)" 2>/dev/null
}
trap cleanup EXIT
# Ctrl-C ends the watch; the cleanup above then stops everything in order.
trap ':' INT TERM HUP

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  # A file left by an earlier run would be read before the new daemon truncates it.
  rm -f "$DEMO/bus.address"
  $CHILD dbus-daemon --session --nofork --nopidfile --print-address=1 >"$DEMO/bus.address" 2>"$DEMO/bus.log" &
  BUS_PID=$!
  # A loaded machine can take seconds to start the daemon: wait while it lives.
  for _ in $(seq 1 600); do
    [ -s "$DEMO/bus.address" ] && break
    kill -0 "$BUS_PID" 2>/dev/null || break
    sleep 0.05
  done
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$DEMO/bus.address")
  if [ -z "$DBUS_SESSION_BUS_ADDRESS" ]; then
    echo "run: the private session bus did not start:" >&2
    cat "$DEMO/bus.log" >&2
    exit 1
  fi
  export DBUS_SESSION_BUS_ADDRESS
  echo "run: private session bus at $DBUS_SESSION_BUS_ADDRESS"
fi

$CHILD "$BIN/ov_vidora_service" >"$DEMO/service.log" 2>&1 &
SERVICE_PID=$!
for _ in $(seq 1 100); do
  if "$BIN/vidoractl" --session status >/dev/null 2>&1; then break; fi
  if ! kill -0 "$SERVICE_PID" 2>/dev/null; then
    echo "run: the service ended at start-up:" >&2
    cat "$DEMO/service.log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "run: service running (pid $SERVICE_PID, root $VIDORA_ROOT)"

if [ -x "$BIN/vidora-sim" ]; then
  "$BIN/vidora-sim" plug
  "$BIN/vidora-sim" arm open
  echo "run: simulated camera plugged in, arm open"
else
  echo "run: vidora-sim is not built yet; the service runs without a camera"
fi

# The page: vidora-web shows the live preview with the detected outline in a browser and takes
# snapshots; it also answers scanimage and other eSCL clients.
if [ -x "$BIN/vidora-web" ]; then
  rm -f "$DEMO/web.log"  # the address is read from it; never an earlier run's
  $CHILD "$BIN/vidora-web" --listen "${VIDORA_WEB_LISTEN:-127.0.0.1:8750}" >"$DEMO/web.log" 2>&1 &
  WEB_PID=$!
  page=""
  for _ in $(seq 1 100); do
    page=$(sed -n 's/^vidora-web: the page is at \(http[^ ]*\).*/\1/p' "$DEMO/web.log" | head -n1)
    [ -n "$page" ] && break
    kill -0 "$WEB_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$page" ]; then
    echo "run: live preview in the browser: $page"
  else
    echo "run: vidora-web did not start (see $DEMO/web.log): $(tail -n1 "$DEMO/web.log")"
    WEB_PID=""
  fi
fi

# The live preview: vidoractl writes the colour preview with the detected outline about once a
# second; with a display, a viewer that reloads the file shows it in a window.
PREVIEW_PNG=${VIDORA_RUN_PREVIEW:-$DEMO/preview.png}
rm -f "$PREVIEW_PNG"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  for viewer in "feh --reload 1 --title vidora-preview" "eog" "ristretto"; do
    command -v "${viewer%% *}" >/dev/null 2>&1 || continue
    (
      for _ in $(seq 1 100); do
        [ -s "$PREVIEW_PNG" ] && break
        sleep 0.1
      done
      exec $CHILD $viewer "$PREVIEW_PNG"
    ) >/dev/null 2>&1 &
    VIEWER_PID=$!
    echo "run: showing the live preview in a window (${viewer%% *})"
    break
  done
fi
echo "run: live preview with the detected outline: $PREVIEW_PNG (rewritten about once a second)"

# The main job: once the preview has found the page (at most 60 s), one snapshot cut to it, in
# colour at 300 dpi and in black and white as a CCITT G4 TIFF.
SNAPSHOT_PNG=${VIDORA_RUN_SNAPSHOT:-$DEMO/snapshot.png}
SNAPSHOT_TIF=${SNAPSHOT_PNG%.*}.tif
rm -f "$SNAPSHOT_PNG" "$SNAPSHOT_TIF"
echo "run: snapshot of the page once the preview has found it: $SNAPSHOT_PNG and $SNAPSHOT_TIF"
(
  crop=""
  for _ in $(seq 1 120); do
    if $CHILD "$BIN/vidoractl" --session status --json 2>/dev/null |
      grep -q '"ValidFrame":1,.*"DetectionFlag":1'; then
      crop=--autocrop
      break
    fi
    sleep 0.5
  done
  for picture in "$SNAPSHOT_PNG --color" "$SNAPSHOT_TIF --bw"; do
    if $CHILD "$BIN/vidoractl" --session snapshot $picture --dpi 300 $crop >"$DEMO/snapshot.log" 2>&1; then
      echo
      echo "run: snapshot written: ${picture%% *} ($(tail -n1 "$DEMO/snapshot.log" | cut -d: -f2-))"
    else
      echo
      echo "run: the snapshot failed: $(tail -n1 "$DEMO/snapshot.log")"
    fi
  done
) &
SNAPSHOT_PID=$!
echo "run: live status (Ctrl-C to stop)"
"$BIN/vidoractl" --session register play watch --outline "$PREVIEW_PNG" || true

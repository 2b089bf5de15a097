#!/usr/bin/env bash
# scripts/run.sh writes the live preview picture and one snapshot of the page, and leaves no bus daemon and no service
# behind after Ctrl-C, also when the script itself is cut short during its clean-up.
set -u
checkout=$1
tmp=$(mktemp -d)
export VIDORA_RUN_NO_BUILD=1 VIDORA_DEMO_DIR=$tmp VIDORA_ROOT=$tmp/root
export VIDORA_SHM_PREFIX=runsh$$_
trap 'rm -rf "$tmp" /dev/shm/"$VIDORA_SHM_PREFIX"*' EXIT
# A free port: parallel runs must not compete for the default one.
export VIDORA_WEB_LISTEN=127.0.0.1:0
unset DBUS_SESSION_BUS_ADDRESS
failed=0
for mode in interrupt interrupt-then-killed; do
  setsid bash "$checkout/scripts/run.sh" >"$tmp/out" 2>&1 &
  leader=$!
  for _ in $(seq 1 150); do
    grep -q "live status" "$tmp/out" 2>/dev/null && break
    sleep 0.1
  done
  children=$(pgrep -g "$leader" -d ' ' -f 'dbus-daemon|ov_vidora_service|vidora-web')
  if [ -z "$children" ]; then
    echo "$mode: run.sh did not start the bus and the service:"; cat "$tmp/out"
    failed=1; kill -KILL -- -"$leader" 2>/dev/null; continue
  fi
  if [ "$mode" = interrupt ]; then
    grep -q "live preview with the detected outline: $tmp/preview.png" "$tmp/out" ||
      { echo "run.sh did not name the preview picture:"; cat "$tmp/out"; failed=1; }
    grep -q "live preview in the browser: http://127.0.0.1:[0-9]*/" "$tmp/out" ||
      { echo "run.sh did not print the page's address:"; cat "$tmp/out"; failed=1; }
    for _ in $(seq 1 300); do
      [ -s "$tmp/preview.png" ] && break
      sleep 0.1
    done
    if [ "$(head -c 8 "$tmp/preview.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')" != 89504e470d0a1a0a ]; then
      echo "run.sh wrote no preview picture within 30 s:"; cat "$tmp/out"; failed=1
    fi
    for _ in $(seq 1 1200); do
      grep -q "snapshot written: $tmp/snapshot.tif\|snapshot failed" "$tmp/out" 2>/dev/null && break
      sleep 0.1
    done
    grep -q "snapshot written: $tmp/snapshot.png" "$tmp/out" &&
      [ "$(head -c 8 "$tmp/snapshot.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
      { echo "run.sh wrote no colour snapshot within 120 s:"; cat "$tmp/out"; failed=1; }
    grep -q "snapshot written: $tmp/snapshot.tif" "$tmp/out" &&
      [ "$(head -c 2 "$tmp/snapshot.tif")" = II ] ||
      { echo "run.sh wrote no black-and-white TIFF snapshot:"; cat "$tmp/out"; failed=1; }
  fi
  kill -INT -- -"$leader"
  if [ "$mode" = interrupt-then-killed ]; then
    sleep 0.2
    kill -KILL "$leader"
  fi
  for _ in $(seq 1 150); do
    left=""
    for pid in $children; do kill -0 "$pid" 2>/dev/null && left="$left $pid"; done
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    left=${left# }
    echo "$mode: still running after 15 s:"; ps -o pid,args -p "${left// /,}"
    failed=1; kill -KILL $left 2>/dev/null
  fi
  { wait "$leader"; } 2>/dev/null
done
exit $failed

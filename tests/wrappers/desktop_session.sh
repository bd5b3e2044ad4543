#!/usr/bin/env bash
# Runs a test program on a desktop of its own: an X server (Xvfb), a private
# session bus with an unlocked keyring, a StatusNotifierWatcher for the tray
# and dunst for notifications, all in a temporary HOME.
#   desktop_session.sh <program> [arguments...]
# The program finds the tray tool in CORVANE_TRAY_TOOL and dunst's process in
# CORVANE_DUNST_PID.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session_env.sh"

if [ "${1:-}" = "--inside" ]; then
  # On the new display and bus: start the services, then the program.
  shift
  start_keyring
  /usr/bin/python3 "$CORVANE_TRAY_TOOL" watcher "$XDG_RUNTIME_DIR/watcher.ready" &
  watcher=$!
  dunst >"$XDG_RUNTIME_DIR/dunst.log" 2>&1 &
  export CORVANE_DUNST_PID=$!
  for _ in $(seq 200); do
    [ -e "$XDG_RUNTIME_DIR/watcher.ready" ] && break
    sleep 0.05
  done
  status=0
  "$@" || status=$?
  kill "$watcher" "$CORVANE_DUNST_PID" 2>/dev/null || true
  exit $status
fi

private_home
export CORVANE_TRAY_TOOL=$here/desktop_tray.py
export NO_AT_BRIDGE=1

# Xvfb picks a free display itself (-displayfd), so desktop tests that CTest
# runs side by side never race for one; -noreset keeps the idle counter.
Xvfb -displayfd 3 -screen 0 1280x800x24 -noreset -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; remove_work' EXIT
for _ in $(seq 300); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")

status=0
dbus-run-session -- bash "$here/desktop_session.sh" --inside "$@" || status=$?
exit $status

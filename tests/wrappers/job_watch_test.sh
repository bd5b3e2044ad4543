#!/usr/bin/env bash
# The watcher reads the key from a real keyring and shows notifications on a
# virtual display, where the test starts dunst itself. All in a temporary HOME
# on a private session bus.
#   job_watch_test.sh <program> [arguments...]
set -euo pipefail
if [ "${1:-}" = "--inside" ]; then
  shift
  # An empty password would create no keyring; any other unlocks a new one.
  printf "corvane-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
      | grep -q "boolean true" && break
    sleep 0.1
  done
  exec "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/home" "$work/runtime"
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime
export XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
unset WAYLAND_DISPLAY GNOME_KEYRING_CONTROL DBUS_SESSION_BUS_ADDRESS
status=0
xvfb-run -a -s "-screen 0 1280x800x24 -noreset" \
  dbus-run-session -- bash "$(cd "$(dirname "$0")" && pwd)/job_watch_test.sh" --inside "$@" || status=$?
exit $status

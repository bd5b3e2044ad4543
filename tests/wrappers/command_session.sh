#!/usr/bin/env bash
# Runs a command test inside a private session bus with gnome-keyring-daemon
# serving an unlocked keyring, in a temporary HOME, so that log-in, log-out
# and the state record use a real Secret Service and never the user's own.
#   command_session.sh <program> [arguments...]
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/home" "$work/runtime"
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime
export XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

exec dbus-run-session -- bash -c '
  set -e
  # An empty password would create no keyring; any other unlocks a new one.
  printf "corvane-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
      | grep -q "boolean true" && break
    sleep 0.1
  done
  exec "$@"' command-session "$@"

#!/usr/bin/env bash
# The update tests run the whole program once, which needs a display and a
# session bus of its own (its single-instance guard); all in a temporary HOME.
#   updates_test.sh <program> [arguments...]
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/home" "$work/runtime"
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime
export XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
export XDG_CACHE_HOME=$work/home/.cache NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY GNOME_KEYRING_CONTROL DBUS_SESSION_BUS_ADDRESS
status=0
xvfb-run -a -s "-screen 0 1280x800x24 -noreset" dbus-run-session -- "$@" || status=$?
exit $status

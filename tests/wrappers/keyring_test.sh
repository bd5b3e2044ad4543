#!/usr/bin/env bash
# Runs a test program against a real Secret Service: a private session bus
# with gnome-keyring-daemon serving an unlocked login keyring, in a temporary
# HOME so the user's own keyring is never touched.
#   keyring_test.sh <program> [arguments...]
set -euo pipefail
program=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/home" "$work/runtime"
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime
export XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

status=0
dbus-run-session -- bash -c '
  set -e
  # An empty password would create no keyring; any other unlocks a new one.
  printf "corvane-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon claims its bus name shortly after it detaches.
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
      | grep -q "boolean true" && break
    sleep 0.1
  done
  "$@"' keyring "$program" "$@" || status=$?
# Once more without any session bus, for the tests of that case.
CORVANE_TEST_NO_BUS=1 DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
  "$program" --gtest_filter='*WithoutService*' "$@" || status=$?
exit $status

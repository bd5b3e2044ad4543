#!/usr/bin/env bash
# Runs a test program against a real Secret Service: a private session bus
# with gnome-keyring-daemon serving an unlocked login keyring, in a temporary
# HOME so the user's own keyring is never touched.
#   keyring_test.sh <program> [arguments...]
set -euo pipefail
source "$(dirname "$0")/session_env.sh"
program=$1
shift
private_home

status=0
"${with_keyring[@]}" "$program" "$@" || status=$?
# Once more without any session bus, for the tests of that case.
CORVANE_TEST_NO_BUS=1 DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
  "$program" --gtest_filter='*WithoutService*' "$@" || status=$?
exit $status

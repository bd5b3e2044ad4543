#!/usr/bin/env bash
# Runs a command test inside a private session bus with gnome-keyring-daemon
# serving an unlocked keyring, in a temporary HOME, so that log-in, log-out
# and the state record use a real Secret Service and never the user's own.
#   command_session.sh <program> [arguments...]
set -euo pipefail
source "$(dirname "$0")/session_env.sh"
private_home
status=0
"${with_keyring[@]}" "$@" || status=$?
exit $status

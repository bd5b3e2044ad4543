#!/usr/bin/env bash
# The watcher reads the key from a real keyring and shows notifications on a
# virtual display, where the test starts dunst itself. All in a temporary HOME
# on a private session bus.
#   job_watch_test.sh <program> [arguments...]
set -euo pipefail
source "$(dirname "$0")/session_env.sh"
private_home
status=0
xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "${with_keyring[@]}" "$@" || status=$?
exit $status

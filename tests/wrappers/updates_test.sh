#!/usr/bin/env bash
# The update tests run the whole program once, which needs a display and a
# session bus of its own (its single-instance guard); all in a temporary HOME.
#   updates_test.sh <program> [arguments...]
set -euo pipefail
source "$(dirname "$0")/session_env.sh"
private_home
export NO_AT_BRIDGE=1
status=0
xvfb-run -a -s "-screen 0 1280x800x24 -noreset" dbus-run-session -- "$@" || status=$?
exit $status

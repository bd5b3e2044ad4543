#!/usr/bin/env bash
# The watcher reads the key from a real keyring and shows notifications through
# a real daemon: the session bus starts dunst on a virtual display when the
# first notification is sent.
#   job_watch_test.sh <program> [arguments...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" \
  bash -c 'display=$DISPLAY; exec bash "$0/keyring_test.sh" env DISPLAY="$display" "$@"' "$here" "$@"

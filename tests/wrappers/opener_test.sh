#!/usr/bin/env bash
# The opener test needs a session bus of its own (for the file manager's
# D-Bus interface that it stands in for).
set -euo pipefail
exec dbus-run-session -- "$@"

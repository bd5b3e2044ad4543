#!/usr/bin/env bash
# The program renders for the pool (a keyring for its key, a display for the
# idle clock) and is ended from outside; the tray is there for its Quit.
exec bash "$(dirname "$0")/desktop_session.sh" "$@"

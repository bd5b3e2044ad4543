#!/usr/bin/env bash
# The worker needs a keyring for its key and an X display for the idle clock.
exec bash "$(dirname "$0")/desktop_session.sh" "$@"

#!/usr/bin/env bash
# The My jobs tab of the real window, on a desktop of its own.
exec bash "$(dirname "$0")/desktop_session.sh" "$@"

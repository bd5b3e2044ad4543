#!/usr/bin/env bash
# The real window, tray and second start on a desktop of their own.
exec bash "$(dirname "$0")/desktop_session.sh" "$@"

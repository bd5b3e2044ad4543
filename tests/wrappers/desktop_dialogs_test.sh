#!/usr/bin/env bash
# The native file dialogs, on a desktop of their own.
exec bash "$(dirname "$0")/desktop_session.sh" "$@"

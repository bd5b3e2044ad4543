#!/usr/bin/env bash
# The page in the shell's web view, on a desktop of its own.
exec bash "$(dirname "$0")/desktop_session.sh" "$@"

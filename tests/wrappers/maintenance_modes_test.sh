#!/usr/bin/env bash
# The program runs on a desktop of its own (a display, a keyring, a tray)
# while the modes are tried beside it.
exec bash "$(dirname "$0")/desktop_session.sh" "$@"

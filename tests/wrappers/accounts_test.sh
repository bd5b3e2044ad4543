#!/usr/bin/env bash
# Needs a real keyring on a private session bus.
exec bash "$(dirname "$0")/command_session.sh" "$@"

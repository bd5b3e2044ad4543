#!/usr/bin/env bash
# The job commands read the API key from a real keyring.
exec bash "$(dirname "$0")/command_session.sh" "$@"

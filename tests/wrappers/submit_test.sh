#!/usr/bin/env bash
# The submission reads the API key from a real keyring.
exec bash "$(dirname "$0")/keyring_test.sh" "$@"

#!/usr/bin/env bash
# The worker reads its API key from a real keyring.
exec bash "$(dirname "$0")/keyring_test.sh" "$@"

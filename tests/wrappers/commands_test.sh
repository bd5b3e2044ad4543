#!/usr/bin/env bash
# logout deletes the key from the real keyring.
exec bash "$(dirname "$0")/keyring_test.sh" "$@"

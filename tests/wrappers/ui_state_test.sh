#!/usr/bin/env bash
# logged_in asks the real keyring.
exec bash "$(dirname "$0")/keyring_test.sh" "$@"

#!/usr/bin/env bash
# The removal mode deletes a stored key: give the program a real keyring.
exec bash "$(dirname "$0")/keyring_test.sh" "$@"

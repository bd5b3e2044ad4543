#!/usr/bin/env bash
# The client reads stored keys (client_from_settings): give it a real keyring.
exec bash "$(dirname "$0")/keyring_test.sh" "$@"

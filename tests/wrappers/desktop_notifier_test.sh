#!/usr/bin/env bash
# Notifications through a real notification daemon.
exec bash "$(dirname "$0")/desktop_session.sh" "$@"

#!/usr/bin/env bash
# Runs every test through CTest: unit, e2e and the page in a real browser.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$root/tests/ui/package.json" ]; then
  (cd "$root/tests/ui" && npm ci --no-audit --no-fund --loglevel=error)
fi
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 900

#!/usr/bin/env bash
# Runs every test through CTest: unit, e2e and the page in a real browser in
# the normal build, then the programs chosen for the sanitizers in builds of
# their own next to it: <build>-asan (label asan: AddressSanitizer with
# UndefinedBehaviorSanitizer) and <build>-tsan (label tsan: ThreadSanitizer).
# Last, the program alone in a Release build as a user or a packager makes it,
# without warnings as errors (<build>-release). Every part runs even when an
# earlier one failed; the status is the worst.
#   run-tests.sh [build] [all|normal|sanitizers|release]
set -euo pipefail
build=${1:-build}
parts=${2:-all}
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
status=0

if [ "$parts" = all ] || [ "$parts" = normal ]; then
  if [ -f "$root/tests/ui/package.json" ]; then
    (cd "$root/tests/ui" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900) || status=1
fi
[ "$parts" = normal ] && exit "$status"

release_build() {
  local dir=$build-release
  echo "== release: building $dir"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    cmake --build "$dir" -j "$jobs" --target corvane
}
if [ "$parts" = release ]; then
  release_build || status=1
  exit "$status"
fi

# Only the chosen programs are built; -O1 with line tables only keeps the
# instrumented builds quick while the reports still name file and line.
sanitizer_build() {
  local label=$1 option=$2 dir=$build-$1 flags="-O1 -g1 -DNDEBUG"
  echo "== $label: building $dir"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
    -D"$option"=ON -DCORVANE_SANITIZER_SUBSET=ON -DCORVANE_WERROR=ON >/dev/null &&
    cmake --build "$dir" -j "$jobs" &&
    (cd "$dir" && ctest -L "$label" --output-on-failure -j "$jobs" --timeout 900)
}
sanitizer_build asan CORVANE_SANITIZE || status=1
sanitizer_build tsan CORVANE_TSAN || status=1
[ "$parts" = all ] && { release_build || status=1; }
exit "$status"

#!/usr/bin/env bash
# Unpacking a large project archive: unpack_project against bsdtar -x (Debian's
# libarchive-tools), on the same archive in the same run, taking turns.
# Prints the median seconds of each, the ratio (bsdtar time / our time) and
# the peak resident memory of each.
#   bench/unpack.sh [build folder, default build] [size in MiB, default 2048] [runs, default 3]
# Targets: ratio >= 0.9, our peak RSS below 64 MiB.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"
build=$(realpath -m "${1:-$root/build}")
size_mib=${2:-2048}
runs=${3:-3}
build_tool "$build" unpack_bench
command -v bsdtar >/dev/null || { echo "bsdtar is missing (apt-get install libarchive-tools)"; exit 1; }

echo "Making a ${size_mib} MiB project archive..."
"$tool" make "$work/project.zip" "$size_mib"
cat "$work/project.zip" >/dev/null  # into the page cache for both alike
ls -l "$work/project.zip" | awk '{printf "archive: %.0f MiB\n", $5 / 1048576}'

ours_t=() ours_m=() ref_t=() ref_m=()
for run in $(seq "$runs"); do
  rm -rf "$work/ours" "$work/ref"; sync
  read -r t m < <("$tool" measure "$tool" unpack "$work/project.zip" "$work/ours")
  ours_t+=("$t"); ours_m+=("$m")
  rm -rf "$work/ours"; sync
  mkdir -p "$work/ref"
  read -r t m < <("$tool" measure bsdtar -xf "$work/project.zip" -C "$work/ref")
  ref_t+=("$t"); ref_m+=("$m")
  echo "run $run: ours ${ours_t[-1]} s, bsdtar ${ref_t[-1]} s"
done
ours=$(median_of "${ours_t[@]}")
ref=$(median_of "${ref_t[@]}")
ours_rss=$(largest_of "${ours_m[@]}")
ref_rss=$(largest_of "${ref_m[@]}")
awk -v o="$ours" -v r="$ref" -v om="$ours_rss" -v rm="$ref_rss" 'BEGIN {
  printf "unpack_project %.3f s, bsdtar -x %.3f s, ratio %.2f (target >= 0.9)\n", o, r, r / o
  printf "peak RSS: ours %.1f MiB (target < 64), bsdtar %.1f MiB\n", om / 1024, rm / 1024 }'

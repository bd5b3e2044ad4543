#!/usr/bin/env bash
# Unpacking a large project archive: unpack_project against bsdtar -x (Debian's
# libarchive-tools), on the same archive in the same run, taking turns.
# Prints the median seconds of each, the ratio (bsdtar time / our time) and
# the peak resident memory of each.
#   bench/unpack.sh [build folder, default build] [size in MiB, default 2048] [runs, default 3]
# Targets: ratio >= 0.9, our peak RSS below 64 MiB.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
size_mib=${2:-2048}
runs=${3:-3}

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target unpack_bench -j "$(nproc)" >/dev/null
tool=$build/bench/unpack_bench
command -v bsdtar >/dev/null || { echo "bsdtar is missing (apt-get install libarchive-tools)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "Making a ${size_mib} MiB project archive..."
"$tool" make "$work/project.zip" "$size_mib"
cat "$work/project.zip" >/dev/null  # into the page cache for both alike
ls -l "$work/project.zip" | awk '{printf "archive: %.0f MiB\n", $5 / 1048576}'

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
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
ours=$(printf '%s\n' "${ours_t[@]}" | median)
ref=$(printf '%s\n' "${ref_t[@]}" | median)
ours_rss=$(printf '%s\n' "${ours_m[@]}" | sort -n | tail -1)
ref_rss=$(printf '%s\n' "${ref_m[@]}" | sort -n | tail -1)
awk -v o="$ours" -v r="$ref" -v om="$ours_rss" -v rm="$ref_rss" 'BEGIN {
  printf "unpack_project %.3f s, bsdtar -x %.3f s, ratio %.2f (target >= 0.9)\n", o, r, r / o
  printf "peak RSS: ours %.1f MiB (target < 64), bsdtar %.1f MiB\n", om / 1024, rm / 1024 }'

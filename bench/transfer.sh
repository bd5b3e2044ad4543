#!/usr/bin/env bash
# Hashing and downloading a large file, each against the fastest reference
# tool on this machine, measured in the same run on the same file:
#   file_sha256_hex    against  openssl dgst -sha256
#   api_download       against  curl -o   (over loopback HTTPS from the development pool;
#                                          ours follows the pool's redirect as the worker does)
# Prints, per pair, the median seconds of each, the throughput ratio (reference
# time / our time) and the peak resident memory of each.
#   bench/transfer.sh [build folder, default build] [size in MiB, default 1024] [runs, default 3]
# Targets: hash ratio >= 0.95, download ratio >= 0.9, our peak RSS below 64 MiB.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"
build=$(realpath -m "${1:-$root/build}")
size_mib=${2:-1024}
runs=${3:-3}
build_tool "$build" transfer_bench

echo "Making a ${size_mib} MiB file..."
head -c $((size_mib << 20)) /dev/urandom >"$work/file"
cat "$work/file" >/dev/null  # into the page cache, for every contender alike
expected=$(openssl dgst -sha256 -r "$work/file" | cut -c1-64)

# The seconds and peak RSS (KiB) of each contender's measurements, taken in
# turns with the other contender by the caller.
declare -A times rss
record() {  # record NAME COMMAND...
  local name=$1
  shift
  local line
  line=$("$tool" measure "$@")
  times[$name]+="${line% *} "
  rss[$name]+="${line#* } "
}
report() {  # report TITLE OURS REFERENCE
  local ours_s ref_s ours_kib ref_kib
  ours_s=$(median_of ${times[$2]})
  ref_s=$(median_of ${times[$3]})
  ours_kib=$(largest_of ${rss[$2]})
  ref_kib=$(largest_of ${rss[$3]})
  awk -v t="$1" -v o="$ours_s" -v r="$ref_s" -v ok="$ours_kib" -v rk="$ref_kib" -v mib="$size_mib" 'BEGIN {
    printf "%s\n  ours      %7.3f s  %7.0f MiB/s  peak RSS %6.1f MiB\n  reference %7.3f s  %7.0f MiB/s  peak RSS %6.1f MiB\n  throughput ratio %.3f\n",
      t, o, mib / o, ok / 1024, r, mib / r, rk / 1024, r / o }'
}

echo "Hashing ($runs runs each)..."
for _ in $(seq "$runs"); do
  record hash_ours "$tool" hash "$work/file"
  record hash_ref openssl dgst -sha256 "$work/file"
done
[ "$("$tool" hash "$work/file")" = "$expected" ] || { echo "file_sha256_hex gave a wrong digest" >&2; exit 1; }

echo "Downloading ($runs runs each)..."
start_pool
target=$(pool_control call/presign_download "{\"file\": \"$work/file\"}" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["url"])')
pool_control fault "{\"method\": \"GET\", \"path\": \"^/api/blobs/bench$\", \"status\": 302,
                    \"headers\": {\"Location\": \"$target\"}, \"times\": -1}" >/dev/null
for _ in $(seq "$runs"); do
  record download_ours "$tool" download "$base" /api/blobs/bench "$work/ours"
  record download_ref curl -sS --fail --cacert "$work/pool/ca.pem" -o "$work/theirs" "$base$target"
done
"$tool" download "$base" /api/blobs/bench "$work/ours"
[ "$(openssl dgst -sha256 -r "$work/ours" | cut -c1-64)" = "$expected" ] ||
  { echo "api_download saved different bytes" >&2; exit 1; }

echo
report "file_sha256_hex vs openssl dgst -sha256 (${size_mib} MiB)" hash_ours hash_ref
report "api_download vs curl -o (${size_mib} MiB over loopback HTTPS)" download_ours download_ref

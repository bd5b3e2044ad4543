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
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
size_mib=${2:-1024}
runs=${3:-3}

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target transfer_bench -j "$(nproc)" >/dev/null
tool=$build/bench/transfer_bench

work=$(mktemp -d)
pool_pid=
cleanup() {
  [ -n "$pool_pid" ] && kill "$pool_pid" 2>/dev/null && wait "$pool_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "Making a ${size_mib} MiB file..."
head -c $((size_mib << 20)) /dev/urandom >"$work/file"
cat "$work/file" >/dev/null  # into the page cache, for every contender alike
expected=$(openssl dgst -sha256 -r "$work/file" | cut -c1-64)

# median SECONDS and the largest peak RSS (KiB) of `runs` measurements, taken
# in turns with the other contender by the caller.
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
largest() { sort -n | tail -1; }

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
  ours_s=$(tr ' ' '\n' <<<"${times[$2]}" | grep . | median)
  ref_s=$(tr ' ' '\n' <<<"${times[$3]}" | grep . | median)
  ours_kib=$(tr ' ' '\n' <<<"${rss[$2]}" | grep . | largest)
  ref_kib=$(tr ' ' '\n' <<<"${rss[$3]}" | grep . | largest)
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
mkdir "$work/pool"
python3 "$root/tests/pool/pool_server.py" --state-dir "$work/pool" &
pool_pid=$!
for _ in $(seq 300); do [ -f "$work/pool/port" ] && break; sleep 0.1; done
base="https://127.0.0.1:$(cat "$work/pool/port")"
control() {
  curl -sS --cacert "$work/pool/ca.pem" -H 'Content-Type: application/json' -d "$2" "$base/_control/$1"
}
target=$(control call/presign_download "{\"file\": \"$work/file\"}" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["url"])')
control fault "{\"method\": \"GET\", \"path\": \"^/api/blobs/bench$\", \"status\": 302,
               \"headers\": {\"Location\": \"$target\"}, \"times\": -1}" >/dev/null
export SSL_CERT_FILE=$work/pool/ca.pem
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

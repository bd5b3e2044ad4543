#!/usr/bin/env bash
# Uploading a collected project of a few hundred files to the development pool
# over loopback HTTPS, against curl -T of the same bytes to the same kind of
# pre-signed addresses, measured in turns in the same run; then a second
# submission of the same project, which must send nothing.
#   bench/submit_upload.sh [build folder, default build] [size in MiB, default 2048] [files, default 300] [runs, default 3]
# Ours is the whole project road outside Blender: hashing every file, asking
# the pool, the PUTs and the final request (answered at once by the pool here,
# so that its own archive building is not timed).
# Targets: throughput ratio (curl time / our time) >= 0.9, our peak RSS below
# 64 MiB, the second submission well under a second with nothing sent.
set -euo pipefail
source "$(dirname "$0")/bench_env.sh"
build=$(realpath -m "${1:-$root/build}")
size_mib=${2:-2048}
count=${3:-300}
runs=${4:-3}
build_tool "$build" submit_upload_bench

echo "Making a project of $count files, ${size_mib} MiB in all..."
project=$work/project
per_file=$(( (size_mib << 20) / count ))
for i in $(seq "$count"); do
  folder=$project/assets/$(printf %03d $(( (i - 1) / 50 + 1 )))
  mkdir -p "$folder"
  head -c "$per_file" /dev/urandom >"$folder/frame_$(printf %04d "$i").exr"
done
head -c 1048576 /dev/urandom >"$project/scene.blend"
cat "$project"/assets/*/* >/dev/null  # into the page cache, for every contender alike

start_pool
fresh_pool() {
  pool_control reset '{}' >/dev/null
  pool_control fault '{"method": "POST", "path": "^/api/projects$", "status": 200, "body": "{}", "times": -1}' >/dev/null
}
# PUT requests the pool has had since its last reset.
puts_so_far() {
  curl -sS --cacert "$work/pool/ca.pem" "$base/_control/requests" |
    python3 -c 'import json,sys; print(sum(r["method"]=="PUT" for r in json.load(sys.stdin)))'
}

ours_s= ours_kib= ref_s= ref_kib=
for run in $(seq "$runs"); do
  fresh_pool
  line=$("$tool" measure "$tool" upload "$base" "$project")
  ours_s+="${line% *} "; ours_kib+="${line#* } "
  fresh_pool
  args=()
  while read -r file url; do args+=(-T "$file" "$url"); done < <("$tool" presign "$base" "$project")
  line=$("$tool" measure curl -sS --fail --cacert "$work/pool/ca.pem" "${args[@]}")
  ref_s+="${line% *} "; ref_kib+="${line#* } "
  echo "  run $run done"
done

echo "Second submission of the same project..."
fresh_pool
"$tool" upload "$base" "$project" >/dev/null 2>&1
pool_control call/submit_keep_uploads '{}' >/dev/null
before=$(puts_so_far)
second=$("$tool" upload "$base" "$project" 2>/dev/null)
after=$(puts_so_far)

awk -v o="$(median_of $ours_s)" -v r="$(median_of $ref_s)" \
    -v ok="$(largest_of $ours_kib)" -v rk="$(largest_of $ref_kib)" \
    -v mib="$size_mib" -v n="$count" 'BEGIN {
  printf "\nupload_project_files vs curl -T (%d files, %d MiB over loopback HTTPS)\n", n, mib
  printf "  ours      %7.3f s  %7.0f MiB/s  peak RSS %6.1f MiB\n", o, mib / o, ok / 1024
  printf "  reference %7.3f s  %7.0f MiB/s  peak RSS %6.1f MiB\n", r, mib / r, rk / 1024
  printf "  throughput ratio %.3f\n", r / o }'
echo "second submission of the same project: ${second%% *} s, $((after - before)) files sent"

#!/usr/bin/env bash
# `make run`: Corvane against a development pool on this PC, with a confirmed
# demo account and a few chunks of a small demo scene waiting to be rendered.
#   tools/demo-run.sh [build folder]
# The demo's files stay in <build>/demo (the scene is made once with Blender);
# the pool stops when Corvane quits.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
demo=$build/demo
program=$build/corvane

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "make run needs a desktop session (no DISPLAY or WAYLAND_DISPLAY is set)." >&2
  exit 1
fi

mkdir -p "$demo/data"
rm -rf "$demo/pool"
mkdir -p "$demo/pool"

# A small Cycles scene: the default cube, 6 frames, tiny and quick on a CPU.
if [ ! -s "$demo/scene.blend" ]; then
  echo "Making the demo scene with Blender..."
  blender -b --factory-startup --python-expr "
import bpy
scene = bpy.context.scene
scene.render.engine = 'CYCLES'
scene.cycles.samples = 16
scene.cycles.use_denoising = False
scene.render.resolution_x = 320
scene.render.resolution_y = 180
scene.frame_start = 1
scene.frame_end = 6
cube = bpy.data.objects['Cube']
cube.rotation_euler = (0, 0, 0)
cube.keyframe_insert('rotation_euler', frame=1)
cube.rotation_euler = (0, 0, 1.5)
cube.keyframe_insert('rotation_euler', frame=6)
bpy.ops.wm.save_as_mainfile(filepath='$demo/scene.blend')
" >"$demo/scene.log" 2>&1 || { cat "$demo/scene.log" >&2; exit 1; }
fi

python3 "$root/tests/pool/pool_server.py" --state-dir "$demo/pool" >"$demo/pool.log" 2>&1 &
pool_pid=$!
trap 'kill "$pool_pid" 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  [ -s "$demo/pool/port" ] && break
  kill -0 "$pool_pid" 2>/dev/null || { cat "$demo/pool.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$demo/pool/port" ] || { echo "the development pool did not start" >&2; exit 1; }
server=https://127.0.0.1:$(cat "$demo/pool/port")
export SSL_CERT_FILE=$demo/pool/ca.pem

control() {  # control NAME JSON
  curl -sS --fail --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' \
    -X POST "$server/_control/call/$1" --data "$2"
}
json_string() { python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1"; }

email=demo@corvane.test
# A fresh password each run; it lives only in this pool's memory.
password=$(openssl rand -hex 6)
control add_account "{\"email\": \"$email\", \"password\": \"$password\", \"name\": \"Demo\", \"balance\": 25}" >/dev/null
sha=$(control worker_put_blob "{\"path\": $(json_string "$demo/scene.blend")}" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["sha"])')
for frames in "1 2" "3 4" "5 6"; do
  set -- $frames
  control worker_enqueue "{\"job_name\": \"Demo cube\", \"kind\": \"frames\", \"frame_start\": $1,
    \"frame_end\": $2, \"frame_step\": 1, \"blend_sha\": \"$sha\", \"lease_seconds\": 120}" >/dev/null
done

# The data folder names this pool; the rest of the settings keep what the
# last demo run left (a measured speed, for one).
python3 - "$demo/data/settings.json" "$server" <<'PY'
import json, sys
path, server = sys.argv[1], sys.argv[2]
try:
    with open(path) as f:
        settings = json.load(f)
except (OSError, ValueError):
    settings = {}
if not isinstance(settings, dict):
    settings = {}
settings.update({"server": server, "email": "", "name": "", "working": False, "use_gpu": False})
with open(path, "w") as f:
    json.dump(settings, f, indent=2)
PY

cat <<TEXT

  Development pool: $server  (3 chunks of "Demo cube" are waiting)
  Log in with
    e-mail:   $email
    password: $password
  then press Start working. Quit from the tray icon's menu ends the demo.

TEXT
status=0
CORVANE_DESKTOP_HOME=$demo/data "$program" || status=$?
exit $status

#!/usr/bin/python3
"""A stand-in for Blender in fast tests. It answers the version probe, and for
script runs does what the test asked for:

- the speed test (benchmark_task.py): prints behaviour["bench"] (default: a
  CPU run of 2.5 s), or hangs when behaviour["bench_hang"] is set;
- a render (render_task.py): reads the render order (the last argument) and
  follows its "fake" key: "ok" (default) writes the images the order's kind
  asks for and meta.json, "hang" sleeps, "exit" ends with order["exit"];
  order["log"] is printed first, order["sleep"] seconds are slept before the
  work, order["meta_text"] replaces meta.json's text.

behaviour.json next to this file holds the test's wishes; the arguments of
every run are written to the run's working folder as args.json."""
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
try:
    with open(os.path.join(here, "behaviour.json")) as f:
        behaviour = json.load(f)
except OSError:
    behaviour = {}

args = sys.argv[1:]
if "-v" in args:
    print(behaviour.get("version", "Blender 9.9.9 (hash 0123abcd built 2024-01-01)"), flush=True)
    sys.exit(0)

try:
    with open("args.json", "w") as f:
        json.dump(args, f)
except OSError:
    pass

script = os.path.basename(args[args.index("--python") + 1]) if "--python" in args else ""
if script == "benchmark_task.py":
    if behaviour.get("bench_hang"):
        time.sleep(3600)
    print(behaviour.get("bench", "CORVANE_GPU CPU\nCORVANE_BENCH_SECONDS 2.5"), flush=True)
    sys.exit(0)

order = json.loads(args[-1])
print(order.get("log", "Blender 9.9.9 (hash 0123abcd built 2024-01-01)"), flush=True)
time.sleep(order.get("sleep", 0))
fake = order.get("fake", "ok")
if fake == "hang":
    time.sleep(3600)
if fake == "exit":
    sys.exit(order.get("exit", 1))

out = order["out_dir"]
kind = order.get("kind")
files = []
if kind == "frames":
    step = order.get("frame_step") or 1
    files = ["frame_%05d.png" % f for f in range(order["frame_start"], order["frame_end"] + 1, step)]
elif kind != "probe":
    files = ["tile_%03d.png" % order["tile"]]
for name in files:
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"\x89PNG fake image " + name.encode())
meta = {"files": files, "argv": args}
text = order.get("meta_text", json.dumps(meta))
if fake != "nometa":
    with open(os.path.join(out, "meta.json"), "w") as f:
        f.write(text)
    print("CORVANE_DONE " + text, flush=True)

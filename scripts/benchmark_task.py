"""The one-time speed test: a fixed Cycles render of the default scene with a
subdivided monkey. Arguments after "--": the output image, then "1" to try the
GPU."""
import os
import sys
import time

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gpu_setup import enable_gpu  # noqa: E402


def main():
    args = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    output = args[0] if args else os.path.join(os.getcwd(), "bench.png")
    try_gpu = len(args) > 1 and args[1] == "1"

    scene = bpy.context.scene
    scene.render.engine = "CYCLES"
    scene.cycles.samples = 256
    scene.cycles.use_denoising = False
    scene.render.resolution_x = 1280
    scene.render.resolution_y = 720
    scene.render.resolution_percentage = 100

    bpy.ops.mesh.primitive_monkey_add(location=(0.0, 0.0, 1.6))
    modifier = bpy.context.active_object.modifiers.new("Subdivision", "SUBSURF")
    modifier.levels = 2
    modifier.render_levels = 2

    device = enable_gpu(scene) if try_gpu else "CPU"
    print("CORVANE_GPU " + device, flush=True)

    # The first render loads or compiles GPU kernels; timing it would score a
    # new machine far slower than it is.
    scene.render.resolution_percentage = 5
    scene.cycles.samples = 1
    bpy.ops.render.render(write_still=False)
    scene.render.resolution_percentage = 100
    scene.cycles.samples = 256

    scene.render.filepath = output
    started = time.perf_counter()
    bpy.ops.render.render(write_still=True)
    seconds = round(time.perf_counter() - started, 3)
    print("CORVANE_BENCH_SECONDS " + repr(seconds), flush=True)


main()

"""Renders one chunk of a pool job and describes the result in meta.json.

The order is a JSON object, the first argument after "--": out_dir, kind
("probe", "frames", anything else a tile), gpu, frame_start, frame_end,
frame_step, tile, tiles_x, tiles_y."""
import json
import os
import sys
import time

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gpu_setup import enable_gpu  # noqa: E402

MAX_MISSING = 20


def output_size(scene):
    render = scene.render
    width = render.resolution_x * render.resolution_percentage // 100
    height = render.resolution_y * render.resolution_percentage // 100
    return width, height


def in_use(block):
    users = block.users - (1 if block.use_fake_user else 0)
    return users > 0


def is_packed(block):
    if getattr(block, "packed_file", None) is not None:
        return True
    return len(getattr(block, "packed_files", ())) > 0


def shown_name(path, block):
    segment = path.replace("\\", "/").rstrip("/").split("/")[-1]
    return segment or block.name


def missing_files():
    """Files the scene uses, does not carry and this PC does not have."""
    candidates = []
    for image in bpy.data.images:
        if image.source in {"FILE", "SEQUENCE", "MOVIE", "TILED"} and not is_packed(image):
            candidates.append(image)
    for font in bpy.data.fonts:
        if font.filepath != "<builtin>" and not is_packed(font):
            candidates.append(font)
    for collection in ("libraries", "volumes", "cache_files"):
        for block in getattr(bpy.data, collection, ()):
            if not is_packed(block):
                candidates.append(block)

    names = []
    for block in candidates:
        path = block.filepath
        if not path or not in_use(block):
            continue
        absolute = bpy.path.abspath(path, library=getattr(block, "library", None))
        if os.path.exists(absolute):
            continue
        name = shown_name(path, block)
        if name not in names:
            names.append(name)
        if len(names) == MAX_MISSING:
            break
    return names


def probe(scene):
    width, height = output_size(scene)
    camera = scene.camera.name if scene.camera is not None else None
    samples = scene.cycles.samples if scene.render.engine == "CYCLES" else None
    return {
        "frame_start": scene.frame_start,
        "frame_end": scene.frame_end,
        "frame_step": scene.frame_step,
        "frame_current": scene.frame_current,
        "fps": round(scene.render.fps / scene.render.fps_base, 3),
        "width": width,
        "height": height,
        "engine": scene.render.engine,
        "camera": camera,
        "samples": samples,
        "blender": bpy.app.version_string,
        "files": [],
        "missing": missing_files(),
    }


def force_png(scene):
    settings = scene.render.image_settings
    if hasattr(settings, "media_type"):
        settings.media_type = "IMAGE"
    settings.file_format = "PNG"
    settings.color_mode = "RGBA"
    scene.render.use_file_extension = True


def render_to(scene, path):
    scene.render.filepath = path
    bpy.ops.render.render(write_still=True)


def border_fraction(px, size):
    # A quarter pixel past the edge keeps it on its pixel whether Blender
    # rounds or truncates the fraction.
    return min(1.0, (px + 0.25) / size) if px < size else 1.0


def render_frames(scene, order, out_dir, meta):
    start = order.get("frame_start")
    end = order.get("frame_end")
    start = scene.frame_start if start is None else int(start)
    end = scene.frame_end if end is None else int(end)
    step = int(order.get("frame_step") or 1)
    scene.render.use_border = False
    for frame in range(start, end + 1, step):
        scene.frame_set(frame)
        name = "frame_%05d.png" % frame
        started = time.perf_counter()
        render_to(scene, os.path.join(out_dir, name))
        meta["frame_seconds"][str(frame)] = round(time.perf_counter() - started, 3)
        meta["files"].append(name)


def render_tile(scene, order, out_dir, meta, width, height):
    tile = int(order["tile"])
    tiles_x = int(order["tiles_x"])
    tiles_y = int(order["tiles_y"])
    # Tiles count row by row from the top-left; the border counts from the
    # bottom-left, so y is flipped.
    col = tile % tiles_x
    row = tile // tiles_x
    x0 = width * col // tiles_x
    x1 = width * (col + 1) // tiles_x
    y0 = height * row // tiles_y
    y1 = height * (row + 1) // tiles_y
    render = scene.render
    render.border_min_x = border_fraction(x0, width)
    render.border_max_x = border_fraction(x1, width)
    render.border_min_y = border_fraction(height - y1, height)
    render.border_max_y = border_fraction(height - y0, height)
    render.use_border = True
    render.use_crop_to_border = True
    frame = order.get("frame_start")
    scene.frame_set(scene.frame_current if frame is None else int(frame))
    name = "tile_%03d.png" % tile
    render_to(scene, os.path.join(out_dir, name))
    meta["tile"] = tile
    meta["rect"] = [x0, y0, x1, y1]
    meta["files"] = [name]


def main():
    order = json.loads(sys.argv[sys.argv.index("--") + 1])
    out_dir = order["out_dir"]
    scene = bpy.context.scene
    kind = order.get("kind")

    if kind == "probe":
        meta = probe(scene)
    else:
        device = enable_gpu(scene) if order.get("gpu", True) else "CPU"
        force_png(scene)
        width, height = output_size(scene)
        meta = {
            "width": width,
            "height": height,
            "blender": bpy.app.version_string,
            "device": device,
            "engine": scene.render.engine,
            "files": [],
            "frame_seconds": {},
            "missing": missing_files(),
        }
        if kind == "frames":
            render_frames(scene, order, out_dir, meta)
        else:
            render_tile(scene, order, out_dir, meta, width, height)

    text = json.dumps(meta)
    with open(os.path.join(out_dir, "meta.json"), "w", encoding="utf-8") as out:
        out.write(text)
    print("CORVANE_DONE " + text, flush=True)


main()

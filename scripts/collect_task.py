# Runs inside Blender on the submitter's own PC with the user's scene open.
# Gathers everything the scene uses into one out folder, so the pool gets a
# self-contained copy: linked data made local, images, fonts and sounds packed
# into the .blend, the rest (videos, sequences, UDIM sets, caches, volumes,
# movie clips) copied next to it. The open file on disk is never written.
# Prints one line: CORVANE_COLLECTED {"main", "copied", "packed", "missing"}.
import json
import os
import re
import shutil
import sys

import bpy

MARKER = "CORVANE_COLLECTED"
MAKE_LOCAL_ROUNDS = 10


def script_arguments():
    argv = sys.argv
    return argv[argv.index("--") + 1:] if "--" in argv else []


OUT_DIR = os.path.abspath(script_arguments()[0])
ASSETS_DIR = os.path.join(OUT_DIR, "assets")
MAIN_NAME = os.path.basename(bpy.data.filepath) or "scene.blend"

missing = []
copied = {}  # source path -> path relative to OUT_DIR


def absolute_path(item):
    # Blender's own resolution: "//" is the folder of the .blend the item comes from.
    return os.path.normpath(bpy.path.abspath(item.filepath, library=item.library))


def file_name(path):
    # Not os.path.basename: a leading "//" would read as a network path.
    return path.replace("\\", "/").rstrip("/").rsplit("/", 1)[-1]


def note_missing(item):
    entry = "%s (used by %s '%s')" % (file_name(item.filepath), type(item).__name__.lower(), item.name)
    if entry not in missing:
        missing.append(entry)


def is_packed(item):
    if getattr(item, "packed_file", None) is not None:
        return True
    return len(getattr(item, "packed_files", ())) > 0


def file_collections():
    return [bpy.data.images, bpy.data.fonts, bpy.data.sounds, bpy.data.movieclips,
            bpy.data.cache_files, bpy.data.volumes]


def id_collections():
    for name in dir(bpy.data):
        collection = getattr(bpy.data, name, None)
        if isinstance(collection, bpy.types.bpy_prop_collection) and name != "libraries":
            yield collection


def make_linked_data_local():
    # Paths first: once an item is local, its "//" would mean the open scene's folder.
    for collection in file_collections():
        for item in collection:
            if item.library is not None and item.filepath and not is_packed(item):
                item.filepath = absolute_path(item)
    for _ in range(MAKE_LOCAL_ROUNDS):
        linked = [item for collection in id_collections() for item in collection
                  if isinstance(item, bpy.types.ID) and item.library is not None]
        if not linked:
            return
        for item in linked:
            try:
                item.make_local()
            except Exception as error:  # one stubborn item must not stop the rest
                print("collect: could not make local:", item.name, error)


def pack_what_can_be_packed():
    packed = 0
    for item in list(bpy.data.images) + list(bpy.data.fonts) + list(bpy.data.sounds):
        if is_packed(item) or item.filepath in ("", "<builtin>"):
            continue
        if isinstance(item, bpy.types.Image) and item.source not in ("FILE", "TILED"):
            continue
        if item.users == 0:
            continue
        if not os.path.exists(absolute_path(item)) and "<UDIM>" not in item.filepath:
            note_missing(item)
            continue
        try:
            item.pack()
        except Exception as error:
            print("collect: could not pack", item.name, error)
            continue
        packed += 1
        if hasattr(item, "filepath_raw"):
            # Workers never see the folders of the submitter's PC.
            item.filepath_raw = "//" + file_name(item.filepath_raw)
    return packed


def set_members(path):
    folder, name = os.path.split(path)
    if "<UDIM>" in name:
        pattern = "[0-9]{4}".join(re.escape(part) for part in name.split("<UDIM>"))
    else:
        dot = name.rfind(".")
        stem, extension = (name[:dot], name[dot:]) if dot >= 0 else (name, "")
        digits = re.search("[0-9]+$", stem)
        if digits is None:
            return [path] if os.path.isfile(path) else []
        count = len(digits.group(0))
        pattern = re.escape(stem[:-count]) + "[0-9]{%d}" % count + re.escape(extension)
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    matcher = re.compile(pattern, re.IGNORECASE)
    return [os.path.join(folder, n) for n in sorted(names)
            if matcher.fullmatch(n) and os.path.isfile(os.path.join(folder, n))]


def blender_relative(path):
    # Blender's "//" form: relative to the collected .blend, always with "/".
    return "//" + os.path.relpath(path, OUT_DIR).replace(os.sep, "/")


def copy_what_cannot_be_packed():
    os.makedirs(ASSETS_DIR, exist_ok=True)
    candidates = [image for image in bpy.data.images
                  if image.source in ("MOVIE", "SEQUENCE", "TILED", "FILE")]
    candidates += list(bpy.data.movieclips) + list(bpy.data.cache_files) + list(bpy.data.volumes)
    for item in candidates:
        if is_packed(item) or not item.filepath or item.users == 0:
            continue
        path = absolute_path(item)
        is_set = getattr(item, "source", "") in ("SEQUENCE", "TILED") or getattr(item, "is_sequence", False)
        if is_set:
            files = set_members(path)
        else:
            files = [path] if os.path.isfile(path) else []
        if not files:
            note_missing(item)
            continue
        base_name = os.path.basename(path)
        if files[0] in copied:
            folder = os.path.dirname(os.path.join(OUT_DIR, copied[files[0]]))
            item.filepath = blender_relative(os.path.join(folder, base_name))
            continue
        folder = os.path.join(ASSETS_DIR, "%03d" % (len(os.listdir(ASSETS_DIR)) + 1))
        os.makedirs(folder)
        for source in files:
            target = os.path.join(folder, os.path.basename(source))
            shutil.copy2(source, target)
            copied[source] = os.path.relpath(target, OUT_DIR)
        item.filepath = blender_relative(os.path.join(folder, base_name))
    if not os.listdir(ASSETS_DIR):
        os.rmdir(ASSETS_DIR)


def main():
    make_linked_data_local()
    packed = pack_what_can_be_packed()
    copy_what_cannot_be_packed()
    bpy.ops.wm.save_as_mainfile(filepath=os.path.join(OUT_DIR, MAIN_NAME), copy=True,
                                compress=True, relative_remap=False)
    answer = {"main": MAIN_NAME, "copied": sorted(copied.values()), "packed": packed, "missing": missing}
    print(MARKER + " " + json.dumps(answer))
    sys.stdout.flush()


main()

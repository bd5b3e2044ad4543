# Checks what Blender can reach from inside the sandbox. Run as
#   blender -b --factory-startup --python selftest.py -- <the user's home folder>
# Prints one SELFTEST line per check, then two information lines.
import os
import sys
import urllib.request

import bpy

args = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
home = args[0] if args else ""


def attempt(action):
    try:
        action()
        return "allowed"
    except BaseException as error:  # any failure counts as blocked
        return "blocked (%s)" % type(error).__name__


def write_x(path):
    with open(path, "w") as f:
        f.write("x")


def internet():
    with urllib.request.urlopen("https://www.blender.org/", timeout=8) as answer:
        answer.read(1)


temp = os.environ.get("TEMP")
checks = [
    ("internet", internet, "blocked"),
    ("read your user folder", lambda: os.listdir(home), "blocked"),
    ("read your Documents", lambda: os.listdir(os.path.join(home, "Documents")), "blocked"),
    ("write to your Desktop", lambda: write_x(os.path.join(home, "Desktop", "corvane-test.txt")), "blocked"),
    ("write in the sandbox temp folder",
     lambda: write_x(os.path.join(temp if temp is not None else "?", "selftest.txt")), "allowed"),
]
for label, action, expected in checks:
    outcome = attempt(action)
    verdict = "PASS" if outcome.split(" ")[0] == expected else "FAIL"
    print("SELFTEST %s %s: %s" % (verdict, label, outcome), flush=True)

print("SELFTEST INFO TEMP =", temp, "| exists:", temp is not None and os.path.isdir(temp), flush=True)
print("SELFTEST INFO Blender temp folder =", bpy.app.tempdir, flush=True)

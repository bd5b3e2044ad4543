"""A local Blender release site: the /release/ index, release folders, a small
tar.xz whose `blender` is a fake shell script, and checksum files.

Control "release" sets it up (every key optional; the defaults make a good site):
  index     links on /release/                  ["Blender4.1/", "Blender4.2/"]
  files     links on every release folder page   the archive, a Windows ZIP, the checksum file
  version   the version of the archive served    "4.2.1"
  archive   "good", "no_blender", "dotdot", "absolute", "link_outside",
            "link_through_link", "write_through_link"
  checksum  "good", "bad", "upper", "one_blank", "missing"
  no_length serve the archive without Content-Length
  redirect  answer the archive with a 302 to where it really lives
  padding   bytes of incompressible filler inside the archive (to see progress)
  index_raw the whole /release/ page instead, as bytes (the text's code points taken as bytes)
Control "release_archive_sha" gives the SHA-256 of the archive being served.
"""
import hashlib
import io
import os
import tarfile

from pool_server import Reply, detail

DEFAULTS = {
    "index": ["Blender4.1/", "Blender4.2/"],
    "files": None,
    "version": "4.2.1",
    "archive": "good",
    "checksum": "good",
    "no_length": False,
    "redirect": False,
    "padding": 0,
    "index_raw": None,
}


def archive_name(version):
    return "blender-%s-linux-x64.tar.xz" % version


def add_file(tar, name, data, mode=0o644):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    tar.addfile(info, io.BytesIO(data))


def add_link(tar, name, target):
    info = tarfile.TarInfo(name)
    info.type = tarfile.SYMTYPE
    info.linkname = target
    tar.addfile(info)


def build_archive(config):
    version = config["version"]
    top = "blender-%s-linux-x64" % version
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:xz") as tar:
        folder = tarfile.TarInfo(top)
        folder.type = tarfile.DIRTYPE
        folder.mode = 0o755
        tar.addfile(folder)
        add_file(tar, top + "/readme.txt", b"A fake Blender for tests.\n")
        add_file(tar, top + "/lib/libfake.so.1", b"not really a library\n")
        add_link(tar, top + "/lib/libfake.so", "libfake.so.1")
        if config["padding"]:
            add_file(tar, top + "/filler.bin", os.urandom(config["padding"]))
        kind = config["archive"]
        if kind != "no_blender":
            add_file(tar, top + "/blender", ("#!/bin/sh\necho 'Blender %s'\n" % version).encode(), 0o755)
        if kind == "dotdot":
            add_file(tar, "../evil.txt", b"outside\n")
        elif kind == "absolute":
            add_file(tar, "/tmp/corvane-release-absolute.txt", b"outside\n")
        elif kind == "link_outside":
            add_link(tar, top + "/escape", "../../..")
        elif kind == "link_through_link":
            # Each link alone looks inside; followed for real, "up" leaves the top.
            add_link(tar, top + "/parent", "..")
            add_link(tar, top + "/up", "parent/..")
        elif kind == "write_through_link":
            add_link(tar, top + "/libs", "lib")
            add_file(tar, top + "/libs/extra.txt", b"through a link\n")
    return out.getvalue()


def register(pool):
    def reset():
        pool.state["release"] = dict(DEFAULTS)
        pool.state["release_archive"] = None
    pool.on_reset(reset)

    def config():
        return pool.state["release"]

    def archive_bytes():
        if pool.state["release_archive"] is None:
            pool.state["release_archive"] = build_archive(config())
        return pool.state["release_archive"]

    def folder_files():
        c = config()
        if c["files"] is not None:
            return c["files"]
        v = c["version"]
        return ["blender-%s-windows-x64.zip" % v, archive_name(v), "blender-%s.sha256" % v]

    def page(links):
        items = "".join('<a href="%s">%s</a>\n' % (link, link) for link in links)
        return Reply(200, "<html><body><pre>\n<a href=\"../\">../</a>\n%s</pre></body></html>" % items,
                     {"Content-Type": "text/html"})

    def index(pool_, req):
        if config()["index_raw"] is not None:
            return Reply(200, config()["index_raw"].encode("latin-1"), {"Content-Type": "text/html"})
        return page(config()["index"])

    def folder(pool_, req):
        return page(folder_files())

    def checksum(pool_, req):
        c = config()
        name = archive_name(c["version"])
        sha = hashlib.sha256(archive_bytes()).hexdigest()
        kind = c["checksum"]
        if kind == "missing":
            lines = ["%s  %s" % ("0" * 64, "blender-%s-windows-x64.zip" % c["version"])]
        elif kind == "bad":
            lines = ["%s  %s" % ("0" * 64, name)]
        elif kind == "upper":
            lines = ["%s  %s" % (sha.upper(), name)]
        elif kind == "one_blank":
            lines = ["%s %s" % (sha, name)]
        else:
            lines = ["%s  %s" % ("1" * 64, "blender-%s-windows-x64.zip" % c["version"]), "%s  %s" % (sha, name)]
        return Reply(200, "\r\n".join(lines) + "\r\n", {"Content-Type": "text/plain"})

    def file(pool_, req):
        c = config()
        name = req.match.group(2)
        if name != archive_name(c["version"]):
            return detail("Not Found", 404)
        if c["redirect"] and not req.path.startswith("/release-store/"):
            return Reply(302, b"", {"Location": "/release-store/%s/%s" % (req.match.group(1), name)})
        reply = Reply(200, archive_bytes(), {"Content-Type": "application/x-xz"})
        reply.no_length = c["no_length"]
        return reply

    pool.route("GET", r"/release/", index)
    pool.route("GET", r"/release/([^/]+)/", folder)
    pool.route("GET", r"/release/([^/]+)/blender-[^/]+\.sha256", checksum)
    pool.route("GET", r"/release/([^/]+)/([^/]+)", file)
    pool.route("GET", r"/release-store/([^/]+)/([^/]+)", file)

    def setup(pool_, body):
        c = dict(DEFAULTS)
        c.update(body or {})
        pool.state["release"] = c
        pool.state["release_archive"] = None
        return None

    pool.control("release", setup)
    pool.control("release_archive_sha", lambda p, body: hashlib.sha256(archive_bytes()).hexdigest())

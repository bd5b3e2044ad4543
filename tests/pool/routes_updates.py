"""The update feed: GET /app/latest.json and the packages it points at. The
tests sign packages themselves (with the minisign tool and a key pair they
make) and hand the pool the manifest and the bytes.

Controls:
  feed_set     {"manifest": value or null, "status": n}
               what /app/latest.json answers (null: 404, as a pool without a feed)
  package_put  {"name", "data" (latin-1), "redirect": bool}
               serves the bytes at /app/packages/{name}; with redirect, through a
               302 to a pre-signed download
"""
from pool_server import Reply, json_reply, detail
from routes_common import presigned_download


def register(pool):
    def reset():
        pool.state["feed"] = {"manifest": None, "status": 200}
        pool.state["packages"] = {}
    pool.on_reset(reset)

    def latest(pool_, req):
        with pool.lock:
            feed = pool.state["feed"]
        if feed["manifest"] is None:
            return detail("No update feed", 404)
        return json_reply(feed["manifest"], feed.get("status", 200))

    def package(pool_, req):
        with pool.lock:
            entry = pool.state["packages"].get(req.match.group(1))
            if entry is None:
                return detail("No such package", 404)
            if entry["redirect"]:
                return Reply(302, b"", {"Location": presigned_download(pool, entry["data"])})
        return Reply(200, entry["data"], {"Content-Type": "application/octet-stream"})

    pool.route("GET", r"/app/latest\.json", latest)
    pool.route("GET", r"/app/packages/([A-Za-z0-9._-]+)", package)

    def feed_set(p, body):
        pool.state["feed"] = {"manifest": body.get("manifest"), "status": body.get("status", 200)}
        return True

    def package_put(p, body):
        pool.state["packages"][body["name"]] = {"data": body["data"].encode("latin-1"),
                                                "redirect": bool(body.get("redirect"))}
        return True

    pool.control("feed_set", feed_set)
    pool.control("package_put", package_put)

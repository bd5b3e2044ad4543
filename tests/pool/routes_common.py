"""Shared pieces every area of the development pool uses: pre-signed uploads
and downloads, and a blob store addressed by SHA-256."""
import hashlib
import secrets

from pool_server import Reply, json_reply, detail  # noqa: F401  (re-exported for siblings)


def register(pool):
    def reset():
        pool.state["presigned"] = {}   # token -> {"expect": {...}, "body": bytes or None}
        pool.state["downloads"] = {}   # token -> bytes
        pool.state["blobs"] = {}       # sha256 hex -> bytes
    pool.on_reset(reset)

    def put_presigned(pool_, req):
        slot = pool.state["presigned"].get(req.match.group(1))
        if slot is None:
            return detail("unknown upload", 404)
        slot["body"] = req.body
        slot["headers"] = {k.lower(): v for k, v in req.headers.items()}
        return Reply(200, b"")

    def get_presigned(pool_, req):
        data = pool.state["downloads"].get(req.match.group(1))
        if data is None:
            return detail("unknown download", 404)
        if isinstance(data, dict):
            return Reply(200, b"", {"Content-Type": "application/octet-stream"}, path=data["path"])
        return Reply(200, data, {"Content-Type": "application/octet-stream"})

    pool.route("PUT", r"/_presigned/upload/([A-Za-z0-9_-]+)", put_presigned)
    pool.route("GET", r"/_presigned/download/([A-Za-z0-9_-]+)", get_presigned)

    pool.control("uploads", lambda p, body: {
        t: {"body": (s["body"] or b"").decode("latin-1") if s["body"] is not None else None,
            "headers": s.get("headers", {}), "expect": s["expect"]}
        for t, s in pool.state["presigned"].items()})
    pool.control("put_blob", lambda p, body: add_blob(pool, body["data"].encode("latin-1")))
    # For tests of the client itself: a download address for given bytes (or
    # a file on disk, streamed), and an upload description.
    pool.control("presign_download", lambda p, body: {"url": presigned_download(
        pool, body["data"].encode("latin-1") if "data" in body else {"path": body["file"]},
        absolute=body.get("absolute", False))})
    pool.control("presign_upload", lambda p, body: dict(zip(("token", "upload"), presigned_upload(
        pool, absolute=body.get("absolute", False), headers=body.get("headers")))))


def presigned_upload(pool, expect=None, absolute=False, headers=None):
    """A new upload description {"url", "headers"}; the PUT body lands in pool.state."""
    token = secrets.token_urlsafe(12)
    pool.state["presigned"][token] = {"expect": expect or {}, "body": None}
    path = "/_presigned/upload/" + token
    return token, {"url": (pool.base_url + path) if absolute else path,
                   "headers": headers if headers is not None else {"Content-Type": "application/octet-stream"}}


def presigned_download(pool, data, absolute=False):
    token = secrets.token_urlsafe(12)
    pool.state["downloads"][token] = data
    path = "/_presigned/download/" + token
    return (pool.base_url + path) if absolute else path


def add_blob(pool, data):
    sha = hashlib.sha256(data).hexdigest()
    pool.state["blobs"][sha] = data
    return sha

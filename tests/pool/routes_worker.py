"""The worker's side of the pool: node registration, leases from a queue the
tests fill, heartbeats, failures, scene downloads and result uploads.

Chunks are queued with enqueue_chunk(pool, chunk) (the submitter's routes use
it for submitted jobs) or the control below; each lease hands out the oldest
one. Uploaded results are written to the pool's state folder so that tests can
look at the images.

Controls:
  worker_enqueue  chunk                  -> the queued chunk (with its id)
  worker_config   {"heartbeat_status": null | status (e.g. 409),
                   "blob_redirect": false | "relative" | "absolute",
                   "node_answer": value or null (replaces the answer of POST /api/nodes),
                   "tokens": value or null (null leaves `tokens` out of complete's answer),
                   "requeue_handed_back": false}
  worker_put_blob {"path": file, "sha": optional text (store under this name instead)}
                                          -> {"sha": ..., "size": ...}
  worker_state    -> {"queue", "nodes", "leases", "heartbeats", "failed", "completed"}
"""
import hashlib
import itertools
import os

from pool_server import Reply, json_reply, detail
from routes_common import presigned_upload, presigned_download


def enqueue_chunk(pool, chunk):
    """Queues a chunk for leasing; gives it the next id when it has none."""
    with pool.lock:
        chunk = dict(chunk)
        if "id" not in chunk:
            chunk["id"] = next(pool.state["worker_ids"])
        pool.state["worker_queue"].append(chunk)
        return chunk


def register(pool):
    def reset():
        pool.state["worker_config"] = {"heartbeat_status": None, "blob_redirect": False,
                                       "node_answer": None, "tokens": 2.5,
                                       "requeue_handed_back": False}
        pool.state["worker_queue"] = []
        pool.state["worker_ids"] = itertools.count(1)
        pool.state["worker_node_ids"] = itertools.count(7)
        pool.state["worker_leased"] = {}      # chunk id -> chunk
        pool.state["worker_nodes"] = []       # registration bodies
        pool.state["worker_leases"] = []      # lease bodies
        pool.state["worker_heartbeats"] = []  # {"id", "body"}
        pool.state["worker_failed"] = []      # {"id", "body"}
        pool.state["worker_uploads"] = {}     # chunk id -> {name: token}
        pool.state["worker_completed"] = []   # {"id", "body", "dir", "files"}
    pool.on_reset(reset)

    def config():
        return pool.state["worker_config"]

    def nodes(pool_, req):
        with pool.lock:
            pool.state["worker_nodes"].append(req.json())
            if config()["node_answer"] is not None:
                return json_reply(config()["node_answer"])
            return json_reply({"node_id": next(pool.state["worker_node_ids"])})

    def lease(pool_, req):
        with pool.lock:
            pool.state["worker_leases"].append(req.json())
            queue = pool.state["worker_queue"]
            if not queue:
                return json_reply({"chunk": None})
            chunk = queue.pop(0)
            pool.state["worker_leased"][str(chunk.get("id"))] = chunk
            return json_reply({"chunk": chunk})

    def heartbeat(pool_, req):
        with pool.lock:
            pool.state["worker_heartbeats"].append({"id": req.match.group(1), "body": req.json()})
            status = config()["heartbeat_status"]
        if status:
            return detail("this chunk is no longer yours", status)
        return json_reply({"ok": True})

    def failed(pool_, req):
        with pool.lock:
            body = req.json()
            pool.state["worker_failed"].append({"id": req.match.group(1), "body": body})
            chunk = pool.state["worker_leased"].get(req.match.group(1))
            if chunk and isinstance(body, dict) and body.get("preempted") and config()["requeue_handed_back"]:
                pool.state["worker_queue"].append(chunk)
        return json_reply({"ok": True})

    def blob(pool_, req):
        with pool.lock:
            data = pool.state["blobs"].get(req.match.group(1))
            redirect = config()["blob_redirect"]
        if data is None:
            return detail("no such blob", 404)
        if redirect:
            return Reply(302, b"", {"Location": presigned_download(pool, data, absolute=redirect == "absolute")})
        return Reply(200, data, {"Content-Type": "application/octet-stream"})

    def uploads(pool_, req):
        body = req.json() or {}
        names = body.get("files") if isinstance(body, dict) else None
        if not isinstance(names, list):
            return detail("files must be a list", 422)
        with pool.lock:
            answer, tokens = {}, {}
            for name in names:
                token, upload = presigned_upload(pool, expect={"chunk": req.match.group(1), "name": name})
                answer[name] = upload
                tokens[name] = token
            pool.state["worker_uploads"][req.match.group(1)] = tokens
        return json_reply(answer)

    def complete(pool_, req):
        chunk_id = req.match.group(1)
        with pool.lock:
            tokens = pool.state["worker_uploads"].get(chunk_id, {})
            folder = os.path.join(pool.state_dir, "results", "chunk_" + chunk_id)
            os.makedirs(folder, exist_ok=True)
            files = {}
            for name, token in tokens.items():
                data = pool.state["presigned"][token]["body"]
                if data is None:
                    return detail("%s was not uploaded" % name, 409)
                with open(os.path.join(folder, os.path.basename(name)), "wb") as out:
                    out.write(data)
                files[name] = len(data)
            pool.state["worker_completed"].append({"id": chunk_id, "body": req.json(),
                                                   "dir": folder, "files": files})
            tokens_answer = config()["tokens"]
        return json_reply({} if tokens_answer is None else {"tokens": tokens_answer})

    pool.route("POST", r"/api/nodes", nodes)
    pool.route("POST", r"/api/lease", lease)
    pool.route("POST", r"/api/chunks/(-?\d+)/heartbeat", heartbeat)
    pool.route("POST", r"/api/chunks/(-?\d+)/fail", failed)
    pool.route("POST", r"/api/chunks/(-?\d+)/uploads", uploads)
    pool.route("POST", r"/api/chunks/(-?\d+)/complete", complete)
    pool.route("GET", r"/api/blobs/([^/]+)", blob)

    def put_blob(pool_, body):
        with open(body["path"], "rb") as f:
            data = f.read()
        sha = body.get("sha") or hashlib.sha256(data).hexdigest()
        pool.state["blobs"][sha] = data
        return {"sha": sha, "size": len(data)}

    def set_config(pool_, body):
        config().update(body or {})
        return config()

    pool.control("worker_enqueue", lambda p, body: enqueue_chunk(pool, body))
    pool.control("worker_config", set_config)
    pool.control("worker_put_blob", put_blob)
    pool.control("worker_state", lambda p, body: {
        "queue": pool.state["worker_queue"], "nodes": pool.state["worker_nodes"],
        "leases": pool.state["worker_leases"], "heartbeats": pool.state["worker_heartbeats"],
        "failed": pool.state["worker_failed"], "completed": pool.state["worker_completed"]})

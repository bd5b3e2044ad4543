"""Submitting: blob uploads (with `exists`), project uploads file by file, and
job creation. Every request body is recorded by the pool itself (tests compare
them byte for byte); PUT bodies land in the pre-signed slots of routes_common.
Finished uploads become blobs, so a job's chunks can be leased and their scene
downloaded by the worker of the same program.

Controls:
  submit_config  {"projects": "on" | 404 | 405, "blend_version": text or null,
                  "job_answer": value or null (replaces the answer of POST /api/jobs),
                  "upload_answer_extra": {...} (merged into a new blob upload's answer),
                  "owner": text}
  submit_state   -> {"uploads": {...}, "jobs": [...], "chunks": [...],
                     "blobs": {sha: size}}
  submit_keep_uploads  every finished upload becomes a blob the pool holds, as
                 /api/projects would do without building the archive (benchmarks)
"""
import hashlib
import io
import itertools
import zipfile

from pool_server import json_reply, detail
from routes_common import presigned_upload

DEFAULT_CHUNK_FRAMES = 10


def register(pool):
    def reset():
        pool.state["submit_config"] = {"projects": "on", "blend_version": "3.4.1",
                                       "job_answer": None, "upload_answer_extra": {},
                                       "owner": ""}
        pool.state["submit_uploads"] = {}   # upload id -> {"kind", "sha256", "size", "token"}
        pool.state["blob_kinds"] = {}       # sha -> {"kind", "main"}
        pool.state["submit_chunks"] = []    # chunks kept here when no worker routes exist
        pool.state["submit_ids"] = itertools.count(1)
        pool.state["submit_job_ids"] = itertools.count(101)
    pool.on_reset(reset)

    def config():
        return pool.state["submit_config"]

    def blob_answer(sha):
        kind = pool.state["blob_kinds"].get(sha, {}).get("kind", "blend")
        answer = {"sha256": sha, "kind": kind, "size": len(pool.state["blobs"][sha])}
        if config()["blend_version"] is not None:
            answer["blend_version"] = config()["blend_version"]
        return answer

    def new_upload(kind, sha, size):
        upload_id = "up%d" % next(pool.state["submit_ids"])
        token, upload = presigned_upload(pool, expect={"sha256": sha, "size": size})
        pool.state["submit_uploads"][upload_id] = {"kind": kind, "sha256": sha, "size": size, "token": token}
        return upload_id, upload

    def received(upload_id):
        """The bytes PUT for an upload, checked against what was announced."""
        upload = pool.state["submit_uploads"].get(upload_id)
        if upload is None:
            return None, detail("unknown upload", 404)
        body = pool.state["presigned"][upload["token"]]["body"]
        if body is None:
            return None, detail("nothing was uploaded", 409)
        if len(body) != upload["size"] or hashlib.sha256(body).hexdigest() != upload["sha256"]:
            return None, detail("the upload does not match its hash and size", 422)
        return body, None

    def top_level_blend(data):
        try:
            with zipfile.ZipFile(io.BytesIO(data)) as archive:
                names = sorted(n for n in archive.namelist() if "/" not in n and n.endswith(".blend"))
        except zipfile.BadZipFile:
            return None
        return names[0] if names else None

    def store_blob(data, kind, main=None):
        sha = hashlib.sha256(data).hexdigest()
        pool.state["blobs"][sha] = data
        pool.state["blob_kinds"][sha] = {"kind": kind, "main": main}
        return sha

    def blobs_uploads(pool_, req):
        body = req.json()
        if not isinstance(body, dict) or body.get("kind") not in ("blend", "zip") \
                or not isinstance(body.get("sha256"), str) or not isinstance(body.get("size"), int):
            return detail("kind, sha256 and size are required", 422)
        with pool.lock:
            sha = body["sha256"]
            if sha in pool.state["blobs"]:
                answer = blob_answer(sha)
                answer["exists"] = True
                return json_reply(answer)
            upload_id, upload = new_upload(body["kind"], sha, body["size"])
            answer = {"exists": False, "upload": upload, "upload_id": upload_id}
            answer.update(config()["upload_answer_extra"])
            return json_reply(answer)

    def blobs_upload_done(pool_, req):
        upload_id = req.match.group(1)
        with pool.lock:
            data, error = received(upload_id)
            if error:
                return error
            kind = pool.state["submit_uploads"][upload_id]["kind"]
            main = top_level_blend(data) if kind == "zip" else None
            if kind == "zip" and main is None:
                return detail("the project holds no .blend at its top", 422)
            sha = store_blob(data, kind, main)
            return json_reply(blob_answer(sha))

    def projects_files(pool_, req):
        mode = config()["projects"]
        if mode != "on":
            return detail("Method Not Allowed" if mode == 405 else "Not Found", int(mode))
        body = req.json()
        files = body.get("files") if isinstance(body, dict) else None
        if not isinstance(files, list):
            return detail("files is required", 422)
        uploads = {}
        with pool.lock:
            for entry in files:
                sha, size = entry.get("sha256"), entry.get("size")
                if sha in pool.state["blobs"] or sha in uploads:
                    continue
                upload_id, upload = new_upload("file", sha, size)
                uploads[sha] = {"upload": upload, "upload_id": upload_id}
        return json_reply({"uploads": uploads})

    def projects(pool_, req):
        mode = config()["projects"]
        if mode != "on":
            return detail("Method Not Allowed" if mode == 405 else "Not Found", int(mode))
        body = req.json()
        files = body.get("files") if isinstance(body, dict) else None
        if not isinstance(files, list) or not files:
            return detail("files is required", 422)
        with pool.lock:
            contents = {}
            for entry in files:
                sha = entry.get("sha256")
                if "upload_id" in entry:
                    data, error = received(entry["upload_id"])
                    if error:
                        return error
                    pool.state["blobs"][sha] = data
                    pool.state["blob_kinds"].setdefault(sha, {"kind": "file", "main": None})
                if sha not in pool.state["blobs"]:
                    return detail("the pool lacks %s" % entry.get("path"), 422)
                contents[entry["path"]] = pool.state["blobs"][sha]
            mains = sorted(p for p in contents if "/" not in p and p.endswith(".blend"))
            if not mains:
                return detail("the project holds no .blend at its top", 422)
            out = io.BytesIO()
            with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
                for path in sorted(contents):
                    info = zipfile.ZipInfo(path, (1980, 1, 1, 0, 0, 0))
                    info.external_attr = 0o100644 << 16
                    archive.writestr(info, contents[path])
            sha = store_blob(out.getvalue(), "zip", mains[0])
            return json_reply(blob_answer(sha))

    def enqueue(chunk):
        try:
            from routes_worker import enqueue_chunk
        except ImportError:
            pool.state["submit_chunks"].append(chunk)
            return
        enqueue_chunk(pool, chunk)

    def chunks_for(job, blob):
        base = {"job_id": job["id"], "job_name": job["name"], "blend_sha": job["blend_sha"],
                "blob_kind": blob["kind"], "blend_version": config()["blend_version"] or "3.4.1"}
        if blob["kind"] == "zip":
            base["blob_main"] = blob["main"]
        if job["mode"] == "tiles":
            tiles_x, tiles_y = job["tiles_x"], job["tiles_y"]
            frame = job.get("frame_start")
            return [dict(base, kind="tiles", tile=i, tiles_x=tiles_x, tiles_y=tiles_y,
                         frame_start=frame if frame is not None else 1)
                    for i in range(tiles_x * tiles_y)]
        if job.get("frame_start") is None:
            return [dict(base, kind="probe")]
        step = job.get("frames_per_chunk") or DEFAULT_CHUNK_FRAMES
        chunks = []
        for start in range(job["frame_start"], job["frame_end"] + 1, step):
            chunks.append(dict(base, kind="frames", frame_start=start,
                               frame_end=min(start + step - 1, job["frame_end"])))
        return chunks

    def jobs_create(pool_, req):
        body = req.json()
        if not isinstance(body, dict) or body.get("mode") not in ("frames", "tiles"):
            return detail("mode must be frames or tiles", 422)
        with pool.lock:
            blob = pool.state["blob_kinds"].get(body.get("blend_sha"))
            if body.get("blend_sha") not in pool.state["blobs"] or blob is None or blob["kind"] == "file":
                return detail("unknown scene", 422)
            if body["mode"] == "tiles" and not (isinstance(body.get("tiles_x"), int) and body["tiles_x"] > 0
                                                and isinstance(body.get("tiles_y"), int) and body["tiles_y"] > 0):
                return detail("tiles_x and tiles_y must be positive", 422)
            job = dict(body, id=next(pool.state["submit_job_ids"]), status="queued", owner=config()["owner"])
            chunks = chunks_for(job, blob)
            for number, chunk in enumerate(chunks):
                chunk["id"] = job["id"] * 1000 + number
                enqueue(chunk)
            job["chunks_total"] = len(chunks)
            pool.state.setdefault("jobs", []).append(job)
            if config()["job_answer"] is not None:
                return json_reply(config()["job_answer"])
            answer = {"id": job["id"], "chunks_total": len(chunks)}
            if job.get("frame_start") is None and job["mode"] == "frames":
                answer["note"] = "the frame range is read from the scene"
            return json_reply(answer)

    pool.route("POST", r"/api/blobs/uploads", blobs_uploads)
    pool.route("POST", r"/api/blobs/uploads/([^/]*)/done", blobs_upload_done)
    pool.route("POST", r"/api/projects/files", projects_files)
    pool.route("POST", r"/api/projects", projects)
    pool.route("POST", r"/api/jobs", jobs_create)

    def submit_config(p, body):
        config().update(body or {})
        return config()

    def submit_state(p, body):
        return {"uploads": pool.state["submit_uploads"], "jobs": pool.state.get("jobs", []),
                "chunks": pool.state["submit_chunks"],
                "blobs": {sha: len(data) for sha, data in pool.state["blobs"].items()}}

    def keep_uploads(p, body):
        kept = 0
        for upload in pool.state["submit_uploads"].values():
            data = pool.state["presigned"][upload["token"]]["body"]
            if data is not None and hashlib.sha256(data).hexdigest() == upload["sha256"]:
                pool.state["blobs"][upload["sha256"]] = data
                pool.state["blob_kinds"].setdefault(upload["sha256"], {"kind": "file", "main": None})
                kept += 1
        return kept

    pool.control("submit_keep_uploads", keep_uploads)
    pool.control("submit_config", submit_config)
    pool.control("submit_state", submit_state)

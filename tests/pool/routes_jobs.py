"""The user's jobs: list, details, actions, previews, outputs and the
downloaded report. Jobs of every owner are listed, as a real pool does; the
client keeps its own.

Controls:
  jobs_set          {"jobs": [job, ...]}        replaces every job
  job_update        {"id", "fields": {...}}     changes fields of one job
  job_preview_set   {"id", "data" (latin-1)}    the job's newest image; absent -> 404
  job_output_set    {"id", "data" (latin-1), "redirect": bool, "absolute": bool}
                    the finished output, served directly or through a redirect
                    to a pre-signed download
  downloaded_answer {"answer": value, "status": n}  what POST .../downloaded answers
"""
from pool_server import Reply, json_reply, detail
from routes_common import presigned_download

ID = r"(-?[0-9]+)"


def register(pool):
    def reset():
        pool.state["jobs"] = []
        pool.state["previews"] = {}
        pool.state["outputs"] = {}
        pool.state["downloaded_answer"] = {"answer": {"deleted": True}, "status": 200}
    pool.on_reset(reset)

    def find(job_id):
        for job in pool.state["jobs"]:
            if str(job.get("id")) == job_id:
                return job
        return None

    def list_jobs(pool_, req):
        with pool.lock:
            return json_reply(list(pool.state["jobs"]))

    def get_job(pool_, req):
        with pool.lock:
            job = find(req.match.group(1))
            return json_reply(job) if job is not None else detail("Job not found", 404)

    def act(pool_, req):
        job_id, action = req.match.group(1), req.match.group(2)
        with pool.lock:
            job = find(job_id)
            if job is None:
                return detail("Job not found", 404)
            if action == "delete":
                pool.state["jobs"].remove(job)
            elif action == "cancel":
                job["status"] = "cancelled"
            else:
                job["status"] = "queued"
            return json_reply({"ok": True})

    def preview(pool_, req):
        with pool.lock:
            data = pool.state["previews"].get(req.match.group(1))
        if data is None:
            return detail("No preview yet", 404)
        return Reply(200, data, {"Content-Type": "image/png"})

    def output(pool_, req):
        with pool.lock:
            out = pool.state["outputs"].get(req.match.group(1))
            if out is None:
                return detail("No output", 404)
            if out.get("redirect"):
                where = presigned_download(pool, out["data"], absolute=out.get("absolute", False))
                return Reply(302, b"", {"Location": where})
        return Reply(200, out["data"], {"Content-Type": "application/octet-stream"})

    def downloaded(pool_, req):
        with pool.lock:
            if find(req.match.group(1)) is None:
                return detail("Job not found", 404)
            spec = pool.state["downloaded_answer"]
        return json_reply(spec["answer"], spec.get("status", 200))

    pool.route("GET", r"/api/jobs", list_jobs)
    pool.route("GET", r"/api/jobs/" + ID, get_job)
    pool.route("GET", r"/api/jobs/" + ID + r"/preview", preview)
    pool.route("GET", r"/api/jobs/" + ID + r"/output", output)
    pool.route("POST", r"/api/jobs/" + ID + r"/downloaded", downloaded)
    pool.route("POST", r"/api/jobs/" + ID + r"/(retry|cancel|delete)", act)

    def jobs_set(p, body):
        pool.state["jobs"] = list(body.get("jobs", []))
        return len(pool.state["jobs"])

    def job_update(p, body):
        job = find(str(body["id"]))
        if job is None:
            return False
        job.update(body.get("fields", {}))
        return True

    def preview_set(p, body):
        key = str(body["id"])
        if body.get("data") is None:
            pool.state["previews"].pop(key, None)
        else:
            pool.state["previews"][key] = body["data"].encode("latin-1")
        return True

    def output_set(p, body):
        pool.state["outputs"][str(body["id"])] = {
            "data": body["data"].encode("latin-1"),
            "redirect": bool(body.get("redirect")),
            "absolute": bool(body.get("absolute")),
        }
        return True

    def downloaded_answer(p, body):
        pool.state["downloaded_answer"] = {"answer": body.get("answer"), "status": body.get("status", 200)}
        return True

    pool.control("jobs_set", jobs_set)
    pool.control("job_update", job_update)
    pool.control("job_preview_set", preview_set)
    pool.control("job_output_set", output_set)
    pool.control("downloaded_answer", downloaded_answer)

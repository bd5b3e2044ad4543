#!/usr/bin/env python3
"""Development pool server for the tests: HTTPS on 127.0.0.1 with its own CA.

    pool_server.py --state-dir DIR [--offer-h2]

Makes DIR/ca.pem (trust it through SSL_CERT_FILE) and a server certificate for
127.0.0.1 and localhost, listens on a free port and writes it to DIR/port once
it is ready. Every request is recorded, with the protocol its connection's
TLS handshake chose ("alpn"). With --offer-h2 the handshake offers "h2" before
"http/1.1", as HTTP/2 servers do, although only HTTP/1.1 is spoken here.
The endpoints live in routes_*.py beside this file: each module has
register(pool) and adds its routes with pool.route(method, pattern, handler)
and its test controls with pool.control(name, fn).

Control endpoints (the tests' side door, no key needed):
  GET  /_control/requests        every recorded request, oldest first
  POST /_control/reset           forget requests, faults and all module state
  POST /_control/fault           {"method","path" (regex),"status","body","delay",
                                  "times","cut" (send half the body, then close),
                                  "stall" (seconds to wait after half the body),
                                  "big" (answer a JSON object of that many bytes),
                                  "close" (read the request, then close the
                                  connection without answering),
                                  "headers"}; the next matching requests get it
  POST /_control/call/{name}     calls a module's control with the JSON body
"""
import argparse
import glob
import importlib.util
import json
import os
import re
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from announce import serve_announced

HERE = os.path.dirname(os.path.abspath(__file__))
# Larger bodies (benchmark uploads of gigabytes) are not kept in the request
# log; the pre-signed slots still hold what was uploaded.
MAX_RECORDED_BODY = 4 << 20


class Reply:
    """An answer; with `path` its body is that file, streamed from disk."""
    def __init__(self, status=200, body=b"", headers=None, path=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode()
        self.headers = headers or {}
        self.path = path
        self.no_length = False  # set: sent without Content-Length, closing the connection after it


def json_reply(value, status=200, headers=None):
    h = {"Content-Type": "application/json"}
    h.update(headers or {})
    return Reply(status, json.dumps(value), h)


def detail(text, status):
    return json_reply({"detail": text}, status)


class Request:
    def __init__(self, method, path, query, headers, body):
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.body = body
        self.match = None

    def json(self):
        try:
            return json.loads(self.body.decode())
        except Exception:
            return None


class Pool:
    def __init__(self, state_dir):
        self.state_dir = state_dir
        self.lock = threading.RLock()
        self.routes = []
        self.controls = {}
        self.resetters = []
        self.requests = []
        self.faults = []
        self.base_url = ""
        self.state = {}

    def route(self, method, pattern, handler):
        self.routes.append((method, re.compile("^" + pattern + "$"), handler))

    def control(self, name, fn):
        self.controls[name] = fn

    def on_reset(self, fn):
        self.resetters.append(fn)
        fn()

    def reset(self):
        with self.lock:
            self.requests.clear()
            self.faults.clear()
            for fn in self.resetters:
                fn()

    def take_fault(self, method, path):
        with self.lock:
            for fault in self.faults:
                if fault.get("method", method) != method:
                    continue
                if not re.search(fault.get("path", ".*"), path):
                    continue
                times = fault.get("times", 1)
                if times == 0:
                    continue
                if times > 0:
                    fault["times"] = times - 1
                return dict(fault)
        return None

    def handle(self, req):
        for method, pattern, handler in self.routes:
            if method != req.method:
                continue
            m = pattern.match(req.path)
            if m:
                req.match = m
                return handler(self, req)
        return detail("Not Found", 404)


def load_routes(pool):
    for path in sorted(glob.glob(os.path.join(HERE, "routes_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        module.register(pool)


def make_certificates(state_dir):
    ca_key = os.path.join(state_dir, "ca.key")
    ca_pem = os.path.join(state_dir, "ca.pem")
    key = os.path.join(state_dir, "server.key")
    csr = os.path.join(state_dir, "server.csr")
    crt = os.path.join(state_dir, "server.pem")
    ext = os.path.join(state_dir, "server.ext")
    if os.path.exists(crt):
        return crt, key
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
        "-days", "30", "-subj", "/CN=Corvane test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", crt, "-days", "30", "-extfile", ext)
    return crt, key


def make_handler(pool):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def read_body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                data = b""
                while True:
                    size = int(self.rfile.readline().strip() or b"0", 16)
                    if size == 0:
                        self.rfile.readline()
                        return data
                    data += self.rfile.read(size)
                    self.rfile.readline()
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def dispatch(self):
            path, _, query = self.path.partition("?")
            body = self.read_body()
            req = Request(self.command, path, query, dict(self.headers.items()), body)
            if path.startswith("/_control/"):
                reply = self.control(path, req)
            else:
                with pool.lock:
                    pool.requests.append({
                        "method": self.command, "path": path, "query": query,
                        "headers": {k.lower(): v for k, v in self.headers.items()},
                        "header_order": [k for k in self.headers.keys()],
                        # The client's port: requests that share it came on one connection.
                        "connection": self.client_address[1],
                        "alpn": self.connection.selected_alpn_protocol(),
                        "body": body.decode("utf-8", "replace") if len(body) <= MAX_RECORDED_BODY
                                else "<%d bytes, not recorded>" % len(body), "time": time.time(),
                    })
                fault = pool.take_fault(self.command, path)
                if fault:
                    time.sleep(fault.get("delay", 0))
                    if fault.get("close"):
                        return self.close_unanswered()
                    if "big" in fault:
                        pad = max(0, int(fault["big"]) - len('{"pad":""}'))
                        reply = Reply(fault.get("status", 200), '{"pad":"' + "x" * pad + '"}',
                                      {"Content-Type": "application/json"})
                    elif "status" in fault:
                        raw = fault.get("body", "")
                        reply = Reply(fault["status"], raw if isinstance(raw, str) else json.dumps(raw),
                                      fault.get("headers", {}))
                    else:
                        reply = pool.handle(req)
                    if fault.get("cut"):
                        return self.send_cut(reply)
                    if fault.get("stall"):
                        return self.send_stalled(reply, fault["stall"])
                else:
                    reply = pool.handle(req)
            self.send(reply)

        def control(self, path, req):
            if path == "/_control/requests":
                with pool.lock:
                    return json_reply(pool.requests)
            if path == "/_control/reset":
                pool.reset()
                return json_reply(None)
            if path == "/_control/fault":
                with pool.lock:
                    pool.faults.append(req.json())
                return json_reply(None)
            if path.startswith("/_control/call/"):
                fn = pool.controls.get(path[len("/_control/call/"):])
                if fn is None:
                    return detail("no such control", 404)
                with pool.lock:
                    return json_reply(fn(pool, req.json()))
            return detail("no such control", 404)

        def send(self, reply):
            self.send_response(reply.status)
            for k, v in reply.headers.items():
                self.send_header(k, v)
            if getattr(reply, "no_length", False):
                # The body ends when the connection does.
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                size = os.path.getsize(reply.path) if reply.path else len(reply.body)
                self.send_header("Content-Length", str(size))
            self.end_headers()
            if self.command == "HEAD":
                return
            if reply.path:
                with open(reply.path, "rb") as f:
                    while True:
                        piece = f.read(1 << 20)
                        if not piece:
                            break
                        self.wfile.write(piece)
            else:
                self.wfile.write(reply.body)

        def send_stalled(self, reply, seconds):
            self.send_response(reply.status)
            for k, v in reply.headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(reply.body)))
            self.end_headers()
            half = len(reply.body) // 2
            self.wfile.write(reply.body[:half])
            self.wfile.flush()
            time.sleep(seconds)
            try:
                self.wfile.write(reply.body[half:])
            except OSError:
                self.close_connection = True

        def close_unanswered(self):
            # Ends the TLS session cleanly, so the client sees a connection
            # closed in good order with no answer on it.
            self.close_connection = True
            try:
                self.wfile.flush()
                self.connection.settimeout(5)
                self.connection.unwrap()
            except OSError:
                pass

        def send_cut(self, reply):
            self.send_response(reply.status)
            for k, v in reply.headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(reply.body)))
            self.end_headers()
            self.wfile.write(reply.body[: len(reply.body) // 2])
            self.wfile.flush()
            self.close_connection = True

        do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = dispatch

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--offer-h2", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.state_dir, exist_ok=True)
    crt, key = make_certificates(args.state_dir)
    pool = Pool(args.state_dir)
    load_routes(pool)
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(pool))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(crt, key)
    if args.offer_h2:
        context.set_alpn_protocols(["h2", "http/1.1"])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    pool.base_url = "https://127.0.0.1:%d" % port
    serve_announced(server, args.state_dir)


if __name__ == "__main__":
    sys.exit(main())

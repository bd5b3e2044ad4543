#!/usr/bin/env python3
"""A tunnelling HTTP proxy for the tests, as a company proxy is to its users.

    connect_proxy.py --state-dir DIR

Plain HTTP on 127.0.0.1; listens on a free port and writes it to DIR/port once
it is ready. A CONNECT to 127.0.0.1 or localhost is answered with
"HTTP/1.1 200 Connection established" and then tunnelled byte for byte until
either side closes, when the other side is closed too. A CONNECT to any other
host is refused with "403 Forbidden" and a body, as a proxy refuses a host it
does not serve.

Every CONNECT is recorded: {"target": "host:port", "tunnelled": bool,
"up": bytes from the client, "down": bytes to it}.
  GET  /tunnels   every recorded CONNECT, oldest first (a direct request)
  POST /reset     forget them
"""
import argparse
import json
import os
import selectors
import socket
import socketserver
import sys
import threading

from announce import serve_announced

ALLOWED_HOSTS = ("127.0.0.1", "localhost")
REFUSAL = b"this proxy does not tunnel to that host"

lock = threading.Lock()
tunnels = []


def read_head(sock):
    """The request's head, and whatever came after it."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            return None, b""
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def answer(sock, status, body, content_type="text/plain"):
    sock.sendall(("HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                  % (status, content_type, len(body))).encode() + body)


def relay(client, upstream, record):
    selector = selectors.DefaultSelector()
    selector.register(client, selectors.EVENT_READ, (upstream, "up"))
    selector.register(upstream, selectors.EVENT_READ, (client, "down"))
    try:
        while True:
            for key, _ in selector.select():
                target, direction = key.data
                try:
                    piece = key.fileobj.recv(65536)
                except OSError:
                    piece = b""
                if not piece:
                    return
                target.sendall(piece)
                with lock:
                    record[direction] += len(piece)
    except OSError:
        return
    finally:
        selector.close()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        head, rest = read_head(client)
        if head is None:
            return
        method, target, _ = (head.split("\r\n", 1)[0].split(" ") + ["", ""])[:3]
        if method != "CONNECT":
            return self.control(client, method, target)
        host, _, port = target.rpartition(":")
        record = {"target": target, "tunnelled": False, "up": len(rest), "down": 0}
        with lock:
            tunnels.append(record)
        if host not in ALLOWED_HOSTS:
            return answer(client, "403 Forbidden", REFUSAL)
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
        except (OSError, ValueError):
            return answer(client, "502 Bad Gateway", b"the proxy can't reach " + target.encode())
        with upstream:
            upstream.settimeout(None)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            with lock:
                record["tunnelled"] = True
            if rest:
                upstream.sendall(rest)
            relay(client, upstream, record)
            # The tunnel ends for both sides at once, as the pool's own close
            # must reach the client as it would without the proxy.
            for side in (client, upstream):
                try:
                    side.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def control(self, client, method, target):
        path = target.split("://", 1)[-1]
        path = path[path.find("/"):] if "/" in path else "/"
        if method == "GET" and path == "/tunnels":
            with lock:
                body = json.dumps(tunnels).encode()
            return answer(client, "200 OK", body, "application/json")
        if method == "POST" and path == "/reset":
            with lock:
                tunnels.clear()
            return answer(client, "200 OK", b"null", "application/json")
        return answer(client, "404 Not Found", b"no such control")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state-dir", required=True)
    args = parser.parse_args()
    os.makedirs(args.state_dir, exist_ok=True)
    server = Server(("127.0.0.1", 0), Handler)
    serve_announced(server, args.state_dir)


if __name__ == "__main__":
    sys.exit(main())

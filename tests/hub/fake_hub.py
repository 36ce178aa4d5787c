#!/usr/bin/env python3
"""A model hub of the tests' own on the loopback interface: two servers, the hub and a content
host that it redirects to, as the real hub does for large files.

Prints "HUB_PORT CDN_PORT" on a line once both listen, and serves until its standard input
closes. The repositories:
  org/model       config.json, sub/vocab.txt (git blob hashes as ETags) and model.bin (2 MiB,
                  its SHA-256 as ETag), answered directly
  org/redirected  the same files; model.bin answers 302 to the content host with X-Linked-Etag
                  and X-Linked-Size, as the real hub does
  org/moved       307 to org/model within the hub (a renamed repository)
  org/damaged     model.bin's ETag is the SHA-256 of other content
  org/huge        model.bin claims a petabyte
  org/gated 403, org/private 401, anything else 404
The options apply to model.bin's content: --cut-after N and --stall-after N to the first answer
only (the connection closes, or stays silent, after N bytes), --ignore-range and --rate to all.
GET /_stats answers lines of "name value": requests (to the files, HEAD or GET), content_gets
(GETs of a file's content), auth_hub and auth_cdn (requests that carried an Authorization
header), last_range and last_length (the Range header and the Content-Length of the last
content answer), model_etag. Each counts when the request arrives or its answer begins, so it
is settled by the time the client has the answer.
"""

import argparse
import hashlib
import random
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COMMIT = "a9b8c7d6e5f4a3b2c1d0a9b8c7d6e5f4a3b2c1d0"
HUGE = 1 << 50


def git_blob_hash(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


rng = random.Random(7)
MODEL = rng.randbytes(2 * 1024 * 1024)
FILES = {
    "config.json": b'{"model_type": "fake", "layers": 2}\n',
    "sub/vocab.txt": b"".join(b"word%d\n" % i for i in range(200)),
    "model.bin": MODEL,
}
MODEL_ETAG = hashlib.sha256(MODEL).hexdigest()
OTHER_ETAG = hashlib.sha256(MODEL + b"x").hexdigest()


def etag_of(name, data):
    return hashlib.sha256(data).hexdigest() if name == "model.bin" else git_blob_hash(data)


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.requests = 0
        self.content_gets = 0
        self.last_length = 0
        self.auth = {"hub": 0, "cdn": 0}
        self.last_range = "-"
        self.cut_pending = args.cut_after is not None
        self.stall_pending = args.stall_after is not None
        self.cdn_port = 0


def make_handler(state, role):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_HEAD(self):
            self.answer(body=False)

        def do_GET(self):
            if self.path == "/_stats":
                with state.lock:
                    text = "".join(
                        "%s %s\n" % item
                        for item in [
                            ("requests", state.requests),
                            ("content_gets", state.content_gets),
                            ("auth_hub", state.auth["hub"]),
                            ("auth_cdn", state.auth["cdn"]),
                            ("last_range", state.last_range),
                            ("last_length", state.last_length),
                            ("model_etag", MODEL_ETAG),
                        ]
                    ).encode()
                self.send(200, {"Content-Type": "text/plain"}, text, True)
                return
            self.answer(body=True)

        def send(self, status, headers, data, body, length=None):
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(data) if length is None else length))
            self.end_headers()
            if body and data:
                self.wfile.write(data)

        def answer(self, body):
            with state.lock:
                state.requests += 1
                if self.headers.get("Authorization"):
                    state.auth[role] += 1
            if role == "cdn":
                name = self.path.lstrip("/")
                if name not in FILES:
                    self.send(404, {}, b"", body)
                    return
                self.content(name, FILES[name], {}, body)
                return
            parts = self.path.lstrip("/").split("/", 4)
            if len(parts) < 5 or parts[2] != "resolve":
                self.send(404, {}, b"", body)
                return
            repo, revision, name = parts[0] + "/" + parts[1], parts[3], parts[4]
            if repo == "org/gated":
                self.send(403, {"X-Error-Code": "GatedRepo"}, b"", body)
                return
            if repo == "org/private":
                self.send(401, {}, b"", body)
                return
            if repo == "org/moved":
                self.send(307, {"Location": "/org/model/resolve/%s/%s" % (revision, name)}, b"", body)
                return
            known = repo in ("org/model", "org/redirected", "org/damaged", "org/huge")
            if not known or name not in FILES or revision not in ("main", COMMIT):
                self.send(404, {}, b"", body)
                return
            data = FILES[name]
            headers = {"X-Repo-Commit": COMMIT}
            if repo == "org/redirected" and name == "model.bin":
                headers.update(
                    {
                        "Location": "http://127.0.0.1:%d/%s" % (state.cdn_port, name),
                        "X-Linked-Etag": '"%s"' % MODEL_ETAG,
                        "X-Linked-Size": str(len(data)),
                        "ETag": '"%s"' % git_blob_hash(b"pointer"),
                    }
                )
                self.send(302, headers, b"", body)
                return
            etag = etag_of(name, data)
            if repo == "org/damaged" and name == "model.bin":
                etag = OTHER_ETAG
            headers["ETag"] = 'W/"%s"' % etag if name == "config.json" else '"%s"' % etag
            if repo == "org/huge" and name == "model.bin":
                self.send(200, headers, b"", False, length=HUGE)
                return
            self.content(name, data, headers, body)

        def content(self, name, data, headers, body):
            start = 0
            ranged = self.headers.get("Range")
            if body:
                with state.lock:
                    state.last_range = ranged or "-"
                    state.content_gets += 1
            if ranged and not state.args.ignore_range and ranged.startswith("bytes=") and ranged.endswith("-"):
                start = int(ranged[len("bytes=") : -1])
                if start >= len(data):
                    self.send(416, {"Content-Range": "bytes */%d" % len(data)}, b"", body)
                    return
                headers["Content-Range"] = "bytes %d-%d/%d" % (start, len(data) - 1, len(data))
            self.send_response(206 if start else 200)
            for key, value in headers.items():
                self.send_header(key, value)
            self.send_header("Content-Length", str(len(data) - start))
            self.end_headers()
            if not body:
                return
            with state.lock:
                state.last_length = len(data) - start
            limit, stall = None, False
            if name == "model.bin":
                with state.lock:
                    if state.cut_pending:
                        state.cut_pending, limit = False, state.args.cut_after
                    elif state.stall_pending:
                        state.stall_pending, limit, stall = False, state.args.stall_after, True
            rate = state.args.rate if name == "model.bin" else None
            position, chunk = start, 16 * 1024
            while position < len(data):
                end = min(len(data), position + chunk)
                if limit is not None:
                    end = min(end, start + limit)
                    if position >= end:
                        break
                try:
                    self.wfile.write(data[position:end])
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):  # the client stopped
                    self.close_connection = True
                    return
                position = end
                if rate:
                    time.sleep(chunk / rate)
            if limit is not None and position < len(data):
                if stall:
                    time.sleep(3600)
                self.close_connection = True

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cut-after", type=int)
    parser.add_argument("--stall-after", type=int)
    parser.add_argument("--ignore-range", action="store_true")
    parser.add_argument("--rate", type=float, help="bytes a second")
    state = State(parser.parse_args())
    hub = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(state, "hub"))
    cdn = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(state, "cdn"))
    hub.daemon_threads = cdn.daemon_threads = True
    state.cdn_port = cdn.server_address[1]
    for server in (hub, cdn):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(hub.server_address[1], cdn.server_address[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()

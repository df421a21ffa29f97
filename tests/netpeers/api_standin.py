#!/usr/bin/env python3
"""A stand-in for the service's web API, for tests on loopback.

Records every request (method, path, headers, client address, the body as
sent and gunzipped) as one JSON line in --log, and answers by the first rule
of --rules (a JSON list re-read on every request) whose "match" text occurs
in the path: "status", "body", "headers", "delay" (seconds before the
answer), "chunked" (no announced length), "hold" (true: no answer while the
first rule matching the path holds, at most 10 minutes; then the answer is
the one of the rule matching at that time). Without a matching rule: 204.
"""
import argparse
import base64
import gzip
import json
import os
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()


def load_rules(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def serve(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        body = raw
        if self.headers.get("Content-Encoding", "") == "gzip" and raw:
            try:
                body = gzip.decompress(raw)
            except OSError:
                body = b"<bad gzip>"
        rec = {
            "method": self.command,
            "path": self.path,
            "client": self.client_address[0],
            "port": self.client_address[1],
            "headers": [[k, v] for k, v in self.headers.items()],
            "raw_len": len(raw),
            "body_b64": base64.b64encode(body).decode(),
        }
        with lock:
            with open(self.server.log_path, "a") as f:
                f.write(json.dumps(rec) + "\n")
        rule = self.rule()
        # A held request waits for the test to change the rules (a release
        # at the moment of its choosing, not after a guessed delay).
        deadline = time.time() + 600
        while rule.get("hold") and time.time() < deadline:
            time.sleep(0.02)
            rule = self.rule()
        if rule.get("delay"):
            time.sleep(rule["delay"])
        status = rule.get("status", 204)
        payload = rule.get("body", "").encode()
        self.send_response(status)
        for k, v in rule.get("headers", {}).items():
            self.send_header(k, v)
        if rule.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if self.command != "HEAD":
                if payload:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(payload), payload))
                self.wfile.write(b"0\r\n\r\n")
            return
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD" and status not in (204, 304):
            self.wfile.write(payload)

    def rule(self):
        for r in load_rules(self.server.rules_path):
            if r.get("match", "") in self.path:
                return r
        return {}

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = serve


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0, help="0: a free port, written to --port-file")
    ap.add_argument("--port-file", help="where the bound port is written once the server listens")
    ap.add_argument("--log", required=True)
    ap.add_argument("--rules", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    a = ap.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    srv.daemon_threads = True
    srv.log_path = a.log
    srv.rules_path = a.rules
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    if a.port_file:
        # Written whole, then renamed: a reader never sees half a number.
        with open(a.port_file + ".tmp", "w") as f:
            f.write(str(srv.server_address[1]))
        os.rename(a.port_file + ".tmp", a.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()

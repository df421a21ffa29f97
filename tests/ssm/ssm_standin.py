#!/usr/bin/env python3
"""A local AWS Systems Manager endpoint whose signature check is botocore's.

moto's server (in this process, on its own loopback port) holds the
parameters given in --params (a JSON list of {"Name", "Value", "Type"}).
In front of it a proxy on another loopback port takes the client's
requests, recomputes each request's Signature Version 4 with botocore from
the known keys (--access-key, --secret-key, optional --session-token,
--region), answers 403 InvalidSignatureException when the signatures
differ, and otherwise forwards the request to moto. The proxy's port is
written to --port-file once both listen. GET /__checks answers
{"checked": n, "failed": n, "errors": [...]}.

Exit status 3 when moto or botocore is not importable.
"""
import argparse
import http.client
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

try:
    import botocore.session
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    from moto.server import ThreadedMotoServer
except ImportError as e:  # pragma: no cover
    print("missing module: %s" % e, file=sys.stderr)
    sys.exit(3)

AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
    r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$")

lock = threading.Lock()
checks = {"checked": 0, "failed": 0, "errors": []}


def verify(args, method, path, headers, body):
    """None when botocore computes the same signature, else the reason."""
    m = AUTH_RE.match(headers.get("Authorization", ""))
    if not m:
        return "malformed Authorization header"
    key, date, region, service, signed, sig = m.groups()
    if key != args.access_key:
        return "unknown access key " + key
    if region != args.region or service != "ssm":
        return "wrong scope %s/%s" % (region, service)
    amz_date = headers.get("X-Amz-Date", "")
    if amz_date[:8] != date:
        return "X-Amz-Date does not match the scope date"
    names = signed.split(";")
    for required in ("host", "x-amz-date", "content-type", "x-amz-target"):
        if required not in names:
            return "header %s not signed" % required
    if args.session_token and "x-amz-security-token" not in names:
        return "session token not signed"
    # Only the headers the client signed, as a verifying server would.
    hdrs = {}
    for n in names:
        v = headers.get(n)
        if v is None:
            return "signed header %s missing" % n
        hdrs[n] = v
    req = AWSRequest(method=method, url="http://" + headers["Host"] + path, data=body, headers=hdrs)
    req.context["timestamp"] = amz_date
    signer = SigV4Auth(Credentials(args.access_key, args.secret_key, args.session_token or None),
                       "ssm", args.region)
    canonical = signer.canonical_request(req)
    want = signer.signature(signer.string_to_sign(req, canonical), req)
    if want != sig:
        return "signature mismatch"
    if args.session_token and headers.get("X-Amz-Security-Token") != args.session_token:
        return "wrong session token"
    return None


class Proxy(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body, ctype="application/x-amz-json-1.1"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/__checks":
            with lock:
                self.reply(200, json.dumps(checks), "application/json")
            return
        self.reply(404, "{}")

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        why = verify(self.server.args, "POST", self.path, self.headers, body)
        with lock:
            checks["checked"] += 1
            if why:
                checks["failed"] += 1
                checks["errors"].append(why)
        if why:
            self.reply(403, json.dumps({"__type": "InvalidSignatureException", "message": why}))
            return
        host, port = self.server.moto
        conn = http.client.HTTPConnection(host, port, timeout=30)
        fwd = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "content-length")}
        conn.request("POST", self.path, body=body, headers=fwd)
        resp = conn.getresponse()
        data = resp.read().decode()
        conn.close()
        self.reply(resp.status, data, resp.getheader("Content-Type", "application/x-amz-json-1.1"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--params", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--access-key", required=True)
    ap.add_argument("--secret-key", required=True)
    ap.add_argument("--session-token", default="")
    ap.add_argument("--region", required=True)
    args = ap.parse_args()

    moto = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    moto.start()
    host, port = moto.get_host_and_port()
    ssm = botocore.session.get_session().create_client(
        "ssm", region_name=args.region, endpoint_url="http://%s:%d" % (host, port),
        aws_access_key_id=args.access_key, aws_secret_access_key=args.secret_key)
    with open(args.params) as f:
        for p in json.load(f):
            ssm.put_parameter(Name=p["Name"], Value=p["Value"], Type=p.get("Type", "String"))

    srv = ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    srv.daemon_threads = True
    srv.args = args
    srv.moto = (host, port)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()

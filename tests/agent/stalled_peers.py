#!/usr/bin/python3
"""The built agent against peers that accept and then never answer.

Each case runs zq-mysql-query on a capture file with one peer that accepts
its connections and then never answers (or never reads), and checks that
the capture is not held up by it:

- a web API that accepts and never answers: the capture starts at once (the
  configuration report, the first check-in and the "Agent Startup" event
  wait on their own task) and every statement of the capture reaches the
  aggregator; the run ends within a bound (its stop may end by the exit
  timer, while the API still holds the check-in tasks);
- the same with a web API that answers only the configuration fetch, so the
  configuration report is made and hangs too;
- a local aggregator that accepts its unix connection and never reads, fed
  a capture of thousands of query families (more than a socket buffer of
  points): the sender drops what it cannot send, says so once and counts it
  in its closing statistics line, and the run ends in the orderly stop
  ("exiting main"), not by the exit timer.

Usage: stalled_peers.py --agent PATH --listen PATH
"""

import argparse
import concurrent.futures
import fcntl
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "mysql"))
import agent_capture as ac  # noqa: E402
import exit_statuses as es  # noqa: E402
import replay_golden as rg  # noqa: E402

PROGRAM = "zq-mysql-query version 1.9.124"
TOTALS = "host.totals.queries.tput"
# Families in the generated capture: their per-family points of one second
# are several times a unix socket's buffer.
FAMILIES = 3000


class Holder:
    """Sockets a stalled peer accepted and keeps, unread, until the end."""

    def __init__(self, listening):
        self.sock = listening
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(c)

    def queued(self):
        """Bytes waiting, unread, in the accepted sockets."""
        n = 0
        for c in list(self.held):
            n += struct.unpack("i", fcntl.ioctl(c.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
        return n

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def silent_api():
    """A loopback TCP server that accepts and never answers."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return Holder(s), s.getsockname()[1]


class ConfigOnlyApi(BaseHTTPRequestHandler):
    """Answers the configuration fetch, and nothing else, ever."""

    protocol_version = "HTTP/1.1"
    release = threading.Event()

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.endswith("/config"):
            body = b"{}"
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.hold()

    def hold(self):
        ConfigOnlyApi.release.wait()
        self.close_connection = True

    do_POST = do_PUT = hold


def never_reading_aggregator(path):
    """A unix listener that accepts and never reads."""
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.listen(8)
    return Holder(s)


def reading_aggregator(listen, tmp):
    """zq-aggregator-listen on a unix socket, its points in a file."""
    sock = os.path.join(tmp, "aggr.sock")
    out_path, err_path = os.path.join(tmp, "points.jsonl"), os.path.join(tmp, "listener.err")
    with open(out_path, "wb") as out_file, open(err_path, "wb") as err_file:
        proc = subprocess.Popen([listen, "--unix", sock], stdout=out_file, stderr=err_file)
    for _ in range(300):
        with open(err_path, errors="replace") as f:
            if "listening on" in f.readline() or proc.poll() is not None:
                break
        time.sleep(0.1)
    return proc, sock, out_path


def family_statement(i):
    """The i-th of FAMILIES statements of distinct families (letters only:
    digits in names digest away)."""
    return "SELECT 1 AS c" + "".join(chr(ord("a") + (i // 26 ** k) % 26) for k in range(4))


def many_families_capture(path, n):
    """A capture of one client connection sending n statements of n
    distinct families, each answered by an OK packet."""

    def checksum(h):
        s = sum(struct.unpack("!%dH" % (len(h) // 2), h))
        while s >> 16:
            s = (s & 0xFFFF) + (s >> 16)
        return ~s & 0xFFFF

    def frame(sport, dport, seq, ack, flags, payload):
        tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0) + payload
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0x4000, 64, 6, 0,
                         bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        return b"\x00" * 12 + b"\x08\x00" + ip + tcp

    records = [struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)]
    usec = [0]

    def add(data):
        t = 1_700_000_000 * 1_000_000 + usec[0]
        records.append(struct.pack("<IIII", t // 1_000_000, t % 1_000_000, len(data), len(data)) + data)
        usec[0] += 100

    client, server = 1000, 5000
    add(frame(40000, 3306, client - 1, 0, 0x02, b""))
    add(frame(3306, 40000, server - 1, client, 0x12, b""))
    add(frame(40000, 3306, client, server, 0x10, b""))
    ok = b"\x00\x00\x00\x02\x00\x00\x00"
    for i in range(n):
        q = b"\x03" + family_statement(i).encode()
        req = struct.pack("<I", len(q))[:3] + b"\x00" + q
        add(frame(40000, 3306, client, server, 0x18, req))
        client += len(req)
        resp = struct.pack("<I", len(ok))[:3] + b"\x01" + ok
        add(frame(3306, 40000, server, client, 0x18, resp))
        server += len(resp)
    with open(path, "wb") as f:
        f.write(b"".join(records))


def agent_cmd(agent, pcap, sock, api_port, tmp, host, extra=()):
    return [agent, "-dump-file=" + pcap, "-binding=127.0.0.1:3306", "-aggr-uri=" + sock,
            "-api-token=test-token", "-api-uri=http://127.0.0.1:%d/h%d" % (api_port, host),
            "-lock-dir=" + os.path.join(tmp, "lock"), "-log-type=stderr", "-host-id=%d" % host,
            "-run-dir=" + tmp, ac.SMALL_TAG_SKETCH] + list(extra)


def run(cmd):
    env = dict(os.environ)
    env.pop("__ZQ_SUPERVISOR", None)
    return es.Run(cmd, env).finish()


def silent_api_case(args, host, fetch_config):
    """The capture of a fixture, every statement counted, with an API that
    holds every call the start-up makes."""
    name = "sysbench"
    with open(os.path.join(rg.FIXTURES, name + ".events.jsonl")) as f:
        events = sum(1 for _ in f)
    label = "API answering only the config fetch" if fetch_config else "API that never answers"
    found = []
    with tempfile.TemporaryDirectory() as tmp:
        if fetch_config:
            api = ThreadingHTTPServer(("127.0.0.1", 0), ConfigOnlyApi)
            threading.Thread(target=api.serve_forever, daemon=True).start()
            port, stop_api = api.server_address[1], api.shutdown
        else:
            holder, port = silent_api()
            stop_api = holder.close
        listener, sock, points_path = reading_aggregator(args.listen, tmp)
        try:
            rc, log = run(agent_cmd(args.agent, os.path.join(rg.FIXTURES, name + ".pcap"), sock, port, tmp, host,
                                    ["-fetch-config=%s" % ("true" if fetch_config else "false")]))
        finally:
            listener.terminate()
            listener.wait(timeout=30)
            stop_api()
        with open(points_path) as f:
            points = [json.loads(l) for l in f if l.strip()]
    counted = sum(p["value"] for p in points if p["name"] == TOTALS)
    if rc != 0:
        found.append("%s: exit status %s" % (label, rc))
    if "creating zq-mysql-query sniffer agent for file: " not in log:
        found.append("%s: the capture never started" % label)
    if counted != events:
        found.append("%s: %d statements counted at the aggregator, the capture has %d" % (label, counted, events))
    if PROGRAM + " exiting main" not in log:
        found.append("%s: no stop" % label)
    print("%s: %d of %d statements counted" % (label, counted, events))
    if found:
        found[-1] += "\n" + log[-2500:]
    return found


def stalled_aggregator_case(args, host):
    """Thousands of families to an aggregator that never reads."""
    label = "aggregator that never reads"
    found = []
    api = ThreadingHTTPServer(("127.0.0.1", 0), ac.Api)
    threading.Thread(target=api.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "families.pcap")
        many_families_capture(pcap, FAMILIES)
        sock = os.path.join(tmp, "aggr.sock")
        aggregator = never_reading_aggregator(sock)
        try:
            rc, log = run(agent_cmd(args.agent, pcap, sock, api.server_address[1], tmp, host,
                                    ["-fetch-config=false"]))
        finally:
            aggregator.close()
            api.shutdown()
    if rc != 0:
        found.append("%s: exit status %s" % (label, rc))
    if PROGRAM + " exiting main\n" not in log:
        found.append("%s: no orderly stop" % label)
    if "SendToAggregator didn't exit" in log:
        found.append("%s: the sender was stuck" % label)
    stream = "sendFramesToAggregatorStream(%s)" % sock
    dropped = [l for l in log.splitlines() if stream + ": write failed, what cannot be sent is dropped" in l]
    if len(dropped) != 1 or "aggregator not reading" not in dropped[0]:
        found.append("%s: the drop was said %d times: %s" % (label, len(dropped), dropped))
    closing = [l for l in log.splitlines() if stream + " (exiting): " in l]
    if len(closing) != 1 or "cntWriteErrors=0 " in closing[0] or "aggregator not reading" not in closing[0]:
        found.append("%s: closing statistics line %s" % (label, closing))
    print("%s: %s" % (label, closing[0] if closing else "no closing line"))
    if found:
        found[-1] += "\n" + log[-2500:]
    return found


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--listen", required=True)
    args = p.parse_args()
    cases = [lambda: silent_api_case(args, 5001, False), lambda: silent_api_case(args, 5002, True),
             lambda: stalled_aggregator_case(args, 5003)]
    problems = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
        for found in pool.map(lambda c: c(), cases):
            problems += found
    ConfigOnlyApi.release.set()
    for pr in problems:
        print("FAIL:", pr, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

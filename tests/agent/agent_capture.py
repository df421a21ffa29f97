#!/usr/bin/python3
"""The built agent on every real capture, end to end.

For each capture in tests/fixtures/mysql (and the bundled sample) this runs
zq-mysql-query with -dump-file, its metrics going over a real unix socket
to zq-aggregator-listen and its web API calls to a loopback HTTP server of
this test. It checks that:

- the agent exits with status 0 and logs "<program> version <v> exiting
  main" (the orderly stop after the end of the file);
- for every query family, the sum of its ".tput" points at the listener
  equals the general log's entries of that family plus the events the log
  cannot show (replay_metrics.py relates the two), and the totals agree
  with the event count: nothing is lost between the capture's end and the
  stop;
- the connection totals reached the listener, and the web API got the
  first check-in and the "Agent Startup" event;
- the sampling task offered every family once: the query log (read back
  with the csv module) holds one row per family with its digest, and every
  family uploaded to the web API (PUT /queries) is one of them.

With --modes (say sync,async,auto) each named capture runs once in every
capture mode given, with a few connection-worker threads, and the per-family
counts at the listener must be the same in every mode.

Usage: agent_capture.py --agent PATH --listen PATH [--modes M,M...] [NAME...]
"""

import argparse
import collections
import csv
import gzip
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "mysql"))
import replay_golden as rg  # noqa: E402
import replay_metrics as rm  # noqa: E402

SAMPLE = os.path.join(os.path.dirname(HERE), "fixtures", "sample.pcap")
# The tag task's sketch of a million slots takes a while to clear on a
# loaded machine, and the runs here last a second or two: a task still
# starting when the stop begins would hold it until the exit timer.
SMALL_TAG_SKETCH = "-max-tag-slots=10000"


class Api(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if self.headers.get("Content-Encoding", "") == "gzip" and body:
            body = gzip.decompress(body)
        with Api.lock:
            Api.seen.append((self.path, body))
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = do_PUT = answer


def run_agent(agent, listen, pcap, tmp, api_port, host, extra_env=None, extra_args=(), binding="127.0.0.1:3306"):
    sock = os.path.join(tmp, "aggr.sock")
    # The listener writes to files, not pipes: a pipe nobody reads until the
    # agent has exited fills up, and then the listener stalls the agent's
    # sends and is stopped in the middle of a write.
    out_path, err_path = os.path.join(tmp, "points.jsonl"), os.path.join(tmp, "listener.err")
    with open(out_path, "wb") as out_file, open(err_path, "wb") as err_file:
        listener = subprocess.Popen([listen, "--unix", sock], stdout=out_file, stderr=err_file)
    try:
        # The listener reports its address once it listens.
        line = ""
        for _ in range(300):
            with open(err_path, errors="replace") as f:
                line = f.readline()
            if "listening on" in line or listener.poll() is not None:
                break
            time.sleep(0.1)
        if "listening on" not in line:
            raise AssertionError("listener did not start: %r" % line)
        env = dict(os.environ)
        env.pop("__ZQ_SUPERVISOR", None)
        env.update(extra_env or {})
        r = subprocess.run(
            [agent, "-dump-file=" + pcap, "-binding=" + binding, "-aggr-uri=" + sock,
             "-api-token=test-token", "-api-uri=http://127.0.0.1:%d/h%d" % (api_port, host),
             "-lock-dir=" + os.path.join(tmp, "lock"), "-log-type=stderr", "-fetch-config=false",
             "-host-id=%d" % host, "-run-dir=" + tmp, SMALL_TAG_SKETCH] + list(extra_args),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=120)
    finally:
        listener.terminate()
        listener.wait(timeout=30)
    with open(out_path, "rb") as f:
        out = f.read()
    points = [json.loads(l) for l in out.decode().splitlines() if l.strip()]
    return r.returncode, r.stdout.decode(errors="replace"), points


def check_families(name, rows, uploaded, events, problems):
    """Query-log rows and uploads against the decoder's events."""
    want = {}
    for e in events:
        if e["digest"]:
            want[int(e["query_id"], 16)] = e["digest"]
    got = collections.Counter(int(r[1]) for r in rows)
    if any(len(r) != 4 for r in rows):
        problems.append("%s: query-log rows without four fields: %r" % (name, rows[:3]))
    if set(got) != set(want) or any(n != 1 for n in got.values()):
        problems.append("%s: query log has families %s, the events %s"
                        % (name, sorted(got.items()), sorted(want)))
    for r in rows:
        if len(r) == 4 and want.get(int(r[1])) not in (None, r[2]):
            problems.append("%s: query log digest %r for %s, the event has %r" % (name, r[2], r[1], want[int(r[1])]))
    stray = set(uploaded) - set(want)
    if stray:
        problems.append("%s: uploaded families not seen in the capture: %s" % (name, sorted(stray)))
    for qid, digest in uploaded.items():
        if qid in want and want[qid] != digest:
            problems.append("%s: uploaded digest %r for %d, the event has %r" % (name, digest, qid, want[qid]))


def family_counts(points):
    """The sum of every family's ".tput" points."""
    tput = collections.Counter()
    for p in points:
        k = p["name"]
        if k.startswith("host.queries.") and k.endswith(".tput") and k.count(".") == 4:
            tput[k[: -len(".tput")]] += p["value"]
    return tput


def check(name, rc, log, points, events, problems, label=None, fixtures=rg.FIXTURES):
    """One run against the capture's general log (in fixtures); problems named by label."""
    fixture, name = name, label or name
    if rc != 0:
        problems.append("%s: exit status %d\n%s" % (name, rc, log[-2000:]))
    if "zq-mysql-query version 1.9.124 exiting main\n" not in log:
        problems.append("%s: no orderly-stop line\n%s" % (name, log[-2000:]))
    names = {p["name"] for p in points}
    if "agents.zq_mysql_query.connections.tracked.count" not in names:
        problems.append("%s: no connection totals at the listener" % name)
    if events is None:
        return
    tput = family_counts(points)
    totals = sum(p["value"] for p in points if p["name"] == "host.totals.queries.tput")
    logged, extra = rm.logged_families(fixture, events, fixtures)
    for fam in sorted(set(logged) | set(extra) | set(tput)):
        if tput.get(fam, 0) != logged[fam] + extra[fam]:
            problems.append("%s: %s counted %d at the listener, general log has %d (and %d events it cannot show)"
                            % (name, fam, tput.get(fam, 0), logged[fam], extra[fam]))
    if totals != len(events):
        problems.append("%s: host.totals.queries.tput summed to %d, %d events" % (name, totals, len(events)))
    print("%-22s %4d events %3d families %5d points" % (name, len(events), len(tput), len(points)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--listen", required=True)
    p.add_argument("--modes", help="capture modes to compare, comma-separated")
    p.add_argument("names", nargs="*")
    args = p.parse_args()
    names = args.names or sorted(f[:-5] for f in os.listdir(rg.FIXTURES) if f.endswith(".pcap"))
    if args.modes:
        return compare_modes(args, names, args.modes.split(","))
    api = ThreadingHTTPServer(("127.0.0.1", 0), Api)
    threading.Thread(target=api.serve_forever, daemon=True).start()
    problems = []

    def one(i, name):
        host = 1000 + i
        found = []
        with tempfile.TemporaryDirectory() as tmp:
            if name == "sample":
                pcap, events = SAMPLE, None
            else:
                pcap = os.path.join(rg.FIXTURES, name + ".pcap")
                with open(os.path.join(rg.FIXTURES, name + ".events.jsonl")) as f:
                    events = [json.loads(l) for l in f]
            decoded = events
            qlog = os.path.join(tmp, "queries.csv")
            rc, log, points = run_agent(args.agent, args.listen, pcap, tmp, api.server_address[1], host,
                                        extra_args=["-query-log=" + qlog])
            rows = []
            if os.path.exists(qlog):
                with open(qlog, newline="") as f:
                    rows = list(csv.reader(f))
        check(name, rc, log, points, events, found)
        with Api.lock:
            # Each run has its own API path prefix: uploads carry no host id.
            uploaded = {int(q["id"]): q["digest"] for path, body in Api.seen
                        if path.startswith("/h%d/" % host) and path.endswith("/queries")
                        for q in json.loads(body) if body and q.get("id")}
            paths = [path for path, _ in Api.seen if "/hosts/%d/" % host in path]
            events = [body for path, body in Api.seen if path.endswith("/events") and b"Agent Startup" in body
                      and json.loads(body).get("host") == host]
        if not any(x.endswith("/checkin") for x in paths):
            found.append("%s: no check-in reached the web API: %s" % (name, paths))
        if len(events) != 1:
            found.append("%s: %d startup events for host %d at the web API" % (name, len(events), host))
        if name != "sample":
            check_families(name, rows, uploaded, decoded, found)
        return found

    # The runs mostly wait for whole seconds: a few side by side.
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        for found in pool.map(one, range(len(names) + 1), names + ["sample"]):
            problems += found
    api.shutdown()
    for pr in problems:
        print("FAIL:", pr, file=sys.stderr)
    return 1 if problems else 0


def compare_modes(args, names, modes):
    """Every capture in every mode: each run checked against the general log,
    and the per-family counts at the listener equal across the modes."""
    api = ThreadingHTTPServer(("127.0.0.1", 0), Api)
    threading.Thread(target=api.serve_forever, daemon=True).start()
    runs = [(name, mode) for name in names for mode in modes]

    def one(i, run):
        name, mode = run
        found = []
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(rg.FIXTURES, name + ".events.jsonl")) as f:
                events = [json.loads(l) for l in f]
            # Several worker threads, so strands of different connections
            # run side by side in the modes that use them.
            rc, log, points = run_agent(args.agent, args.listen, os.path.join(rg.FIXTURES, name + ".pcap"), tmp,
                                        api.server_address[1], 2000 + i,
                                        extra_args=["-capture-mode=" + mode, "-num-procs=3"])
        check(name, rc, log, points, events, found, label="%s (%s)" % (name, mode))
        return found, family_counts(points)

    problems = []
    counts = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        for run, (found, tput) in zip(runs, pool.map(one, range(len(runs)), runs)):
            problems += found
            counts[run] = tput
    api.shutdown()
    for name in names:
        first = counts[(name, modes[0])]
        for mode in modes[1:]:
            if counts[(name, mode)] != first:
                problems.append("%s: family counts in %s mode %s, in %s mode %s"
                                % (name, mode, sorted(counts[(name, mode)].items()), modes[0], sorted(first.items())))
    for pr in problems:
        print("FAIL:", pr, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

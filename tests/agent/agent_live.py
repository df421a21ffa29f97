#!/usr/bin/python3
"""The built agent capturing live, end to end, with a real MariaDB server.

Inside a network namespace of its own (made by unshare, so the server's
fixed port clashes with nothing and no traffic leaves it) this starts a
private MariaDB server, zq-aggregator-listen on a unix socket and a web API
stand-in on loopback, then zq-mysql-query capturing live on "lo". Once a
probe query is seen counted at the listener, sysbench drives traffic for a
few seconds, and the agent gets SIGTERM the moment sysbench ends. It checks
that:

- the agent stops in order (status 0, "exiting on terminated", "exiting
  main");
- every statement of the sysbench run reached the listener: the sum of
  "host.totals.queries.tput" over the samples of the run equals the
  server's general-log entries written during it (nothing captured before
  the signal is lost at the stop);
- a sample arrived for each second of the run;
- full-text query samples went over the sibling link to the Go stand-in
  of the sibling agent (zq-sibling-peer), which decoded them.

With --stalled-aggregator SECONDS the local aggregator is instead a unix
listener that accepts and never reads. sysbench runs for SECONDS (say 300)
beside a session that sends a statement of a new family twice a second.
Once the agent's socket to the aggregator is full (what waits unread there
stops growing), the check is that the capture kept counting throughout:
the statements of that session sent from then on are in the query log
(one row per new family, written from the capture's events; a lone one may
miss its row, since the sampling side of the fan-out and the digest queue
drop rather than wait, but never two in a row, as a held capture would),
and the stop is the orderly one, with the sender's closing line counting
what it dropped. It is a long check run by hand, not part of the suite
(stalled_peers.py holds the short ones).

Usage (as root): agent_live.py --agent PATH --listen PATH --peer PATH
                 [--stalled-aggregator SECONDS]
"""

import argparse
import csv
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from http.server import ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TESTS, "mariadb"))
sys.path.insert(0, os.path.join(TESTS, "mysql"))
import agent_capture as ac  # noqa: E402
import capture as mdb  # noqa: E402
import exit_statuses as es  # noqa: E402
import replay_golden as rg  # noqa: E402
import stalled_peers as sp  # noqa: E402

HOST = 4242
TOTALS = "host.totals.queries.tput"
RUN_SECONDS = 3
# Probes until the capture is seen working; each waits this long.
PROBES, PROBE_WAIT = 20, 2.0
# Quiet seconds between the probes and the run, so no sample holds both.
QUIET = 3


class Points:
    """The listener's JSON lines, collected as they come."""

    def __init__(self, stream):
        self.items = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            if not raw.strip():
                continue
            p = json.loads(raw)
            with self.cond:
                self.items.append(p)
                self.cond.notify_all()

    def wait_totals(self, timeout):
        deadline = time.time() + timeout
        with self.cond:
            while not any(p["name"] == TOTALS and p["value"] > 0 for p in self.items):
                left = deadline - time.time()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 0.2))
        return True


def general_entries(text, root):
    """The decoder-visible entries of the complete sessions in a general-log slice."""
    path = os.path.join(root, "slice.log")
    with open(path, "wb") as f:
        f.write(text)
    sessions = rg.general_log(path)
    return sum(len(rg.expected_entries(e)) for e in sessions.values() if e and e[0][0] == "Connect")


T0 = time.time()


def note(*a):
    print("agent_live: %5.1fs" % (time.time() - T0), *a, file=sys.stderr, flush=True)


def prepare_server(server):
    """Starts the server with the test's account and sysbench's table."""
    server.start()
    note("server up")
    server.admin_sql("CREATE DATABASE zq;\nCREATE USER '%s'@'%%' IDENTIFIED BY '%s';\n"
                     "GRANT ALL ON *.* TO '%s'@'%%';\n" % (mdb.USER, mdb.PASSWORD, mdb.USER))
    mdb.run(["sysbench", "oltp_read_only", "--db-driver=mysql", "--mysql-socket=" + server.sock,
             "--mysql-user=root", "--mysql-db=zq", "--tables=1", "--table-size=100", "prepare"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_peer(args, root):
    """The sibling agent's stand-in on its socket, where the agent dials
    it; its samples go to the returned file."""
    os.makedirs(os.path.join(root, "zq-mysql-metrics_%d" % HOST))
    samples = os.path.join(root, "samples.jsonl")
    peer = subprocess.Popen([args.peer, "-socket", os.path.join(root, "zq-mysql-metrics_%d" % HOST, "ipc"),
                             "-samples", samples], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return peer, samples


def agent_cmd(args, root, sock, api):
    return [args.agent, "-capture-device=lo", "-binding=127.0.0.1:%d" % mdb.PORT, "-aggr-uri=" + sock,
            "-api-token=test-token", "-api-uri=http://127.0.0.1:%d" % api.server_address[1],
            "-lock-dir=" + os.path.join(root, "lock"), "-log-type=stderr", "-fetch-config=false",
            "-host-id=%d" % HOST, "-run-dir=" + root, ac.SMALL_TAG_SKETCH]


def inside(args):
    mdb.run(["ip", "link", "set", "lo", "up"])
    root = tempfile.mkdtemp(prefix="zq-agent-live-", dir=mdb.scratch_dir())
    os.chmod(root, 0o755)
    server = mdb.Server(root)
    problems = []
    api = listener = agent = peer = None
    try:
        prepare_server(server)
        api = ThreadingHTTPServer(("127.0.0.1", 0), ac.Api)
        threading.Thread(target=api.serve_forever, daemon=True).start()
        sock = os.path.join(root, "aggr.sock")
        listener = subprocess.Popen([args.listen, "--unix", sock], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = listener.stderr.readline().decode()
        if "listening on" not in line:
            raise AssertionError("listener did not start: %r" % line)
        points = Points(listener.stdout)
        peer, samples = start_peer(args, root)
        env = dict(os.environ)
        env.pop("__ZQ_SUPERVISOR", None)
        agent = es.Run(agent_cmd(args, root, sock, api), env)
        note("agent started")
        if not agent.wait_line("Applying filter"):
            raise AssertionError("the agent did not start capturing")
        probe = mdb.cli(sql="SELECT 1;\n")
        for _ in range(PROBES):
            mdb.run(probe["cmd"], input=probe["input"].encode(), stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, check=False)
            if points.wait_totals(PROBE_WAIT):
                break
        else:
            raise AssertionError("no probe query reached the listener")
        note("probe counted")
        time.sleep(QUIET)
        offset = server.log_size()
        start = time.time()
        mdb.run(["sysbench", "oltp_read_only", "--db-driver=mysql", "--mysql-host=127.0.0.1",
                 "--mysql-port=%d" % mdb.PORT, "--mysql-user=" + mdb.USER, "--mysql-password=" + mdb.PASSWORD,
                 "--mysql-db=zq", "--mysql-ssl=off", "--tables=1", "--table-size=100", "--threads=2",
                 "--rate=20", "--time=%d" % RUN_SECONDS, "--events=0", "run"],
                timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        agent.proc.send_signal(signal.SIGTERM)
        rc, log = agent.finish()
        agent = None
        note("agent stopped")
        time.sleep(0.2)  # the server writes its log lines after answering
        want = general_entries(server.log_since(offset), root)
        listener.terminate()
        listener.wait(timeout=30)
        points.thread.join(timeout=30)
        listener = None
        first = math.floor(start) + 1
        run = [p for p in points.items if p["name"] == TOTALS and p.get("ts", 0) >= first]
        got = sum(p["value"] for p in run)
        seconds = sorted({p["ts"] for p in run})
        if rc != 0:
            problems.append("exit status %s" % rc)
        for w in ["zq-mysql-query version 1.9.124 exiting on terminated ",
                  "zq-mysql-query version 1.9.124 exiting main\n"]:
            if w not in log:
                problems.append("no %r" % w)
        if want < RUN_SECONDS * 20:
            problems.append("only %d general-log entries: sysbench did not run" % want)
        if got != want:
            problems.append("%d queries counted at the listener, %d in the general log" % (got, want))
        if len(seconds) < RUN_SECONDS or any(b - a > 1 for a, b in zip(seconds, seconds[1:])):
            problems.append("samples of the run at seconds %s" % [s - first for s in seconds])
        sent = []
        if os.path.exists(samples):
            with open(samples) as f:
                sent = [json.loads(l) for l in f if l.strip()]
        if not sent:
            problems.append("no query sample reached the sibling agent")
        for smp in sent:
            if smp["Host"] != HOST or smp["User"] != mdb.USER or smp["Query"] == 0:
                problems.append("sample not from the run: %r" % smp)
                break
        # Protocol commands (a quit) have no text; statements do.
        texts = [bytes.fromhex(smp["TextHex"]).decode(errors="replace") for smp in sent if smp["TextHex"]]
        if not any(t.upper().startswith(("SELECT", "BEGIN", "COMMIT")) for t in texts):
            problems.append("no statement text among the samples: %r" % texts)
        print("live: %d statements, %d counted, samples at %d seconds, %d sent to the sibling"
              % (want, got, len(seconds), len(sent)))
        if problems:
            problems[-1] += "\n" + log[-3000:]
    finally:
        if agent:
            agent.proc.kill()
            agent.finish()
        if listener:
            listener.kill()
            listener.wait(timeout=10)
        if peer:
            peer.kill()
            peer.wait(timeout=10)
        if api:
            api.shutdown()
        server.stop()
        shutil.rmtree(root, ignore_errors=True)
    for pr in problems:
        print("FAIL:", pr, file=sys.stderr)
    return 1 if problems else 0


class Ticker:
    """One client session sending a statement of a new family twice a
    second; each family is one query-log row once the capture saw it."""

    def __init__(self):
        c = mdb.cli()
        self.proc = subprocess.Popen(c["cmd"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.sent = []  # (text, time sent)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @staticmethod
    def text(i):
        return "SELECT 1 AS t" + "".join(chr(ord("a") + (i // 26 ** k) % 26) for k in range(4))

    def _run(self):
        i = 0
        while not self.stop.wait(0.5):
            t = self.text(i)
            self.proc.stdin.write((t + ";\n").encode())
            self.proc.stdin.flush()
            self.sent.append((t, time.time()))
            i += 1

    def end(self):
        self.stop.set()
        self.thread.join(timeout=10)
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def inside_stalled(args):
    """sysbench for args.stalled_aggregator seconds, the agent's aggregator
    accepting and never reading: every statement of the ticker session sent
    while the sender was dropping must be in the query log."""
    seconds = args.stalled_aggregator
    mdb.run(["ip", "link", "set", "lo", "up"])
    root = tempfile.mkdtemp(prefix="zq-agent-stall-")
    os.chmod(root, 0o755)
    server = mdb.Server(root)
    problems = []
    api = aggregator = agent = peer = ticker = bench = None
    try:
        prepare_server(server)
        api = ThreadingHTTPServer(("127.0.0.1", 0), ac.Api)
        threading.Thread(target=api.serve_forever, daemon=True).start()
        sock = os.path.join(root, "aggr.sock")
        aggregator = sp.never_reading_aggregator(sock)
        peer, _ = start_peer(args, root)
        qlog = os.path.join(root, "queries.csv")
        env = dict(os.environ)
        env.pop("__ZQ_SUPERVISOR", None)
        agent = es.Run(agent_cmd(args, root, sock, api) + ["-query-log=" + qlog], env)
        note("agent started")
        if not agent.wait_line("Applying filter"):
            raise AssertionError("the agent did not start capturing")
        bench = subprocess.Popen(
            ["sysbench", "oltp_read_only", "--db-driver=mysql", "--mysql-host=127.0.0.1",
             "--mysql-port=%d" % mdb.PORT, "--mysql-user=" + mdb.USER, "--mysql-password=" + mdb.PASSWORD,
             "--mysql-db=zq", "--mysql-ssl=off", "--tables=1", "--table-size=100", "--threads=2",
             "--rate=50", "--time=%d" % seconds, "--events=0", "run"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ticker = Ticker()
        note("sysbench and the ticker for %d s" % seconds)
        # Full once what waits unread at the aggregator stops growing while
        # the agent has points to send.
        last, since = -1, time.time()
        while time.time() - since < 3:
            if bench.poll() is not None:
                raise AssertionError("the aggregator's socket never filled")
            now = aggregator.queued()
            if now != last or now == 0:
                last, since = now, time.time()
            time.sleep(0.2)
        stalled = time.time()
        note("the aggregator's socket is full (%d bytes unread)" % last)
        bench.wait(timeout=seconds + 120)
        bench = None
        end = time.time()
        ticker.end()
        time.sleep(2)  # the last rows reach the file on the next tick
        agent.proc.send_signal(signal.SIGTERM)
        rc, log = agent.finish()
        agent = None
        note("agent stopped")
        logged = set()
        if os.path.exists(qlog):
            with open(qlog, newline="") as f:
                logged = {r[3] for r in csv.reader(f) if len(r) == 4}
        window = [(t, at) for t, at in ticker.sent if stalled <= at <= end - 1]
        missing = [round(at - stalled, 1) for t, at in window if t not in logged]
        seconds_seen = {int(at - stalled) for t, at in window if t in logged}
        # The sampling side of the fan-out and the digest queue drop rather
        # than wait, so a lone statement may lack its row; a capture held up
        # loses every statement from then on.
        held = [(a, b) for a, b in zip(missing, missing[1:]) if b - a <= 1.5]
        closing = [l for l in log.splitlines() if "sendFramesToAggregatorStream(%s) (exiting): " % sock in l]
        if rc != 0:
            problems.append("exit status %s" % rc)
        if "zq-mysql-query version 1.9.124 exiting main\n" not in log:
            problems.append("no orderly stop")
        if len(window) < 1.5 * (end - stalled - 2):
            problems.append("the ticker sent only %d statements in %d s" % (len(window), end - stalled))
        if held or len(missing) > len(window) // 100:
            problems.append("%d of %d ticker statements after the stall not captured, at seconds %s"
                            % (len(missing), len(window), missing[:40]))
        if len(closing) != 1 or "cntWriteErrors=0 " in closing[0] or "aggregator not reading" not in closing[0]:
            problems.append("closing statistics line %s" % closing)
        if "write failed, what cannot be sent is dropped" not in log:
            problems.append("the sender never said it drops")
        print("stalled aggregator: full from %.0f s into %d s of sysbench; %d of %d ticker statements of "
              "the %.0f s since captured, in %d distinct seconds (missed at %s); %s"
              % (stalled - (end - seconds), seconds, len(window) - len(missing), len(window), end - stalled,
                 len(seconds_seen), missing[:10], closing[0] if closing else "-"))
        if problems:
            problems[-1] += "\n" + log[-3000:]
    finally:
        if bench:
            bench.kill()
            bench.wait(timeout=10)
        if ticker and ticker.proc.poll() is None:
            ticker.proc.kill()
        if agent:
            agent.proc.kill()
            agent.finish()
        if aggregator:
            aggregator.close()
        if peer:
            peer.kill()
            peer.wait(timeout=10)
        if api:
            api.shutdown()
        server.stop()
        shutil.rmtree(root, ignore_errors=True)
    for pr in problems:
        print("FAIL:", pr, file=sys.stderr)
    return 1 if problems else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--listen", required=True)
    p.add_argument("--peer", required=True)
    p.add_argument("--stalled-aggregator", type=int, metavar="SECONDS")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.inside:
        return inside_stalled(args) if args.stalled_aggregator else inside(args)
    if os.geteuid() != 0:
        print("agent_live.py needs root (network namespace, live capture)")
        return 77
    argv = [sys.executable, os.path.abspath(__file__), "--inside", "--agent", os.path.abspath(args.agent),
            "--listen", os.path.abspath(args.listen), "--peer", os.path.abspath(args.peer)]
    if args.stalled_aggregator:
        argv += ["--stalled-aggregator", str(args.stalled_aggregator)]
    return subprocess.run(["unshare", "--net", "--"] + argv,
                          timeout=300 + (args.stalled_aggregator or 0)).returncode


if __name__ == "__main__":
    sys.exit(main())

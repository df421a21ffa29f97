#!/usr/bin/python3
"""The agent's exit statuses and their lines, each from the built binary.

Every case runs zq-mysql-query as a child process with its metrics going to
zq-aggregator-listen over a unix socket (or to a socket of the case's own)
and its web API calls to a loopback HTTP server of this test, then checks
the exit status and the lines the run must (and must not) write:

- the lock file held by another process: status 5 and the line on standard
  error; a supervisor child takes no lock and runs;
- a capture file: status 0 and "<program> version <v> exiting main";
- a capture file that cannot be read: status 1, "error creating sniffer:";
- no capture device matching, in dry-run mode: the orderly stop at once;
- an aggregator whose listen queue is full (the sender hangs in its
  connect): the 4-second exit timer ends the run with status 0 and
  "exiting main. SendToAggregator didn't exit.";
- SIGTERM and SIGINT while the agent waits for a capture device: the
  shutdown event, "exiting on <signal> [event:sent]", then the orderly
  stop with "exiting main", status 0;
- SIGHUP: the shutdown event and its line, then the end at once (no
  orderly stop), status 0;
- values the agent cannot run with (a query-id store of 0 or 2^32-1
  slots, max-conn 0, negative capture lengths, a binding on port 0, a
  query log that is a directory): status 1 at start-up with a line naming
  the option, before anything is captured;
- hostile configuration files (a fifo, also named through the environment,
  /dev/zero, a number beyond a double, an empty list): status 1 at once
  with a line naming the file, never a hang or a fault;
- a rejected environment value: a warning naming it, and the option keeps
  its default (capture stays on).

Usage: exit_statuses.py --agent PATH --listen PATH
"""

import argparse
import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agent_capture as ac  # noqa: E402

PROGRAM = "zq-mysql-query version 1.9.124"
# Bounds for a child that should have ended long before (never a speed
# target: a run that waits its 60 seconds for a device fails by
# RUN_BOUND). LINE_BOUND only bounds the wait for the line a signal
# follows: sanitizer builds of every case start at once beside the whole
# suite, and on a loaded machine their start-up alone can take half a
# minute.
RUN_BOUND = 45
LINE_BOUND = 90


class Run:
    """A child agent whose output lines are collected as they come."""

    def __init__(self, cmd, env):
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode(errors="replace"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_line(self, part):
        deadline = time.time() + LINE_BOUND
        with self.cond:
            while not any(part in l for l in self.lines):
                left = deadline - time.time()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    return False
                self.cond.wait(min(left, 0.2))
        return True

    def finish(self):
        try:
            rc = self.proc.wait(timeout=RUN_BOUND)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
            rc = "still running after %d s" % RUN_BOUND
        self.reader.join(timeout=10)
        return rc, "".join(self.lines)


def full_listen_queue(path):
    """A unix listener that never accepts, its queue already full: the next
    blocking connect waits for good."""
    lsock = socket.socket(socket.AF_UNIX)
    lsock.bind(path)
    lsock.listen(0)
    filler = socket.socket(socket.AF_UNIX)
    filler.connect(path)
    return [lsock, filler]


# Start-up refusals: the option, the value, the line.
REFUSED = [
    ("max-query-slots", v, "max-query-slots %s is out of range: it must be from 1 to 1048588" % v)
    for v in ("0", "-1", "2000000000", "4294967295", "1048589")
] + [
    ("max-conn", v, "max-conn %s is out of range: it must be from 1 to 4294967295" % v)
    for v in ("0", "-5", "4294967296")
] + [
    (o, "-1", "%s -1 is out of range: it must be at least 0" % o)
    for o in ("capture-snaplen", "capture-buflen", "stream-length-limit")
] + [
    ("binding", "127.0.0.1:0", "invalid binding 127.0.0.1:0: port 0"),
    ("query-log", "{tmp}", 'query-log "{tmp}" is a directory'),
]

# name, extra arguments, environment, set-up ("lock", "stuck-aggregator",
# "fifo" ({tmp}/fifo.conf), "conf:TEXT" ({tmp}/zq.conf)), signal sent once
# the line appears, status, lines wanted, lines unwanted. "{tmp}" in the
# arguments, environment and lines is the case's directory.
CASES = [
    ("lock held", ["-dump-file=" + ac.SAMPLE], {}, "lock", None, 5,
     ["another instance appears to be running\n"], ["exiting main"]),
    ("supervisor child takes no lock", ["-dump-file=" + ac.SAMPLE], {"__ZQ_SUPERVISOR": "1"}, "lock", None, 0,
     [PROGRAM + " exiting main\n"], []),
    ("capture file", ["-dump-file=" + ac.SAMPLE], {}, None, None, 0,
     ["creating zq-mysql-query sniffer agent for file: " + ac.SAMPLE, PROGRAM + " exiting main\n"], []),
    ("unreadable capture file", ["-dump-file={tmp}/missing.pcap"], {}, None, None, 1,
     ["[FATAL]", "error creating sniffer: "], ["exiting main"]),
    ("no device, dry-run", ["-capture-device=nosuch0", "-dry-run"], {}, None, None, 0,
     ["No capture device matched binding=127.0.0.1:3306", PROGRAM + " exiting main\n"], []),
    ("aggregator sender never ends", ["-dump-file=" + ac.SAMPLE], {}, "stuck-aggregator", None, 0,
     [PROGRAM + " exiting main. SendToAggregator didn't exit.\n"], [PROGRAM + " exiting main\n"]),
    ("SIGTERM", ["-capture-device=nosuch0"], {}, None, (signal.SIGTERM, "No capture device matched"), 0,
     [PROGRAM + " exiting on terminated [event:sent] \n", PROGRAM + " exiting main\n"], []),
    ("SIGINT", ["-capture-device=nosuch0"], {}, None, (signal.SIGINT, "No capture device matched"), 0,
     [PROGRAM + " exiting on interrupt [event:sent] \n", PROGRAM + " exiting main\n"], []),
    ("SIGHUP", ["-capture-device=nosuch0"], {}, None, (signal.SIGHUP, "No capture device matched"), 0,
     [PROGRAM + " exiting on hangup [event:sent] \n"], ["exiting main"]),
] + [
    ("-%s=%s" % (o, v), ["-dump-file=" + ac.SAMPLE, "-%s=%s" % (o, v)], {}, None, None, 1, ["[FATAL]", line],
     ["creating zq-mysql-query sniffer agent", "exiting main"])
    for o, v, line in REFUSED
] + [
    ("config file is a fifo", ["-config-file={tmp}/fifo.conf"], {}, "fifo", None, 1,
     ["open {tmp}/fifo.conf: not a regular file"], ["exiting main"]),
    ("config fifo from environment", [], {"ZQ_CONFIG_FILE": "{tmp}/fifo.conf"}, "fifo", None, 1,
     ["open {tmp}/fifo.conf: not a regular file"], ["exiting main"]),
    ("config file is /dev/zero", ["-config-file=/dev/zero"], {}, None, None, 1,
     ["open /dev/zero: not a regular file"], ["exiting main"]),
    ("config number beyond a double", ["-config-file={tmp}/zq.conf"], {}, 'conf:{"max-conn": 1e400}', None, 1,
     ["{tmp}/zq.conf: invalid JSON: a number is out of range"], ["exiting main", "PANIC"]),
    ("config empty list", ["-config-file={tmp}/zq.conf"], {}, 'conf:{"tag-denylist": ""}', None, 1,
     ['{tmp}/zq.conf: invalid value "" for option tag-denylist: empty list'], ["exiting main"]),
    ("rejected environment value", ["-dump-file=" + ac.SAMPLE], {"ZQ_MAX_CONN": "abc"}, None, None, 0,
     ['ignoring invalid value "abc" for option max-conn from environ: parse error; it keeps "8000"',
      "maxConn=8000 ", PROGRAM + " exiting main\n"], []),
]


def start_listener(listen, socks):
    """One zq-aggregator-listen on the unix sockets of every case (the
    points are not examined here: a listener start per case would only
    cost time)."""
    cmd = [listen]
    for sock in socks:
        cmd += ["--unix", sock]
    listener = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for sock in socks:
        line = listener.stderr.readline().decode()
        if line != "listening on unix:%s\n" % sock:
            listener.kill()
            listener.wait(timeout=30)
            raise AssertionError("listener did not start on %s: %r" % (sock, line))
    # What it reports later is read on, so a full pipe never stalls it.
    threading.Thread(target=listener.stderr.read, daemon=True).start()
    return listener


def run_case(agent, listened, api_port, i, case):
    """One case; listened is the listener's socket for it."""
    name, extra, env_extra, setup, sig, want_rc, wanted, unwanted = case
    host = 3000 + i
    found = []
    with tempfile.TemporaryDirectory() as tmp:
        sock = listened
        keep = []
        if setup == "stuck-aggregator":
            sock = os.path.join(tmp, "aggr.sock")
            keep = full_listen_queue(sock)
        held = None
        if setup == "fifo":
            os.mkfifo(os.path.join(tmp, "fifo.conf"))
        elif setup and setup.startswith("conf:"):
            with open(os.path.join(tmp, "zq.conf"), "w") as f:
                f.write(setup[len("conf:"):])
        if setup == "lock":
            os.makedirs(os.path.join(tmp, "lock"))
            held = open(os.path.join(tmp, "lock", "zq-mysql-query_%d" % host), "w")
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        env = dict(os.environ)
        env.pop("__ZQ_SUPERVISOR", None)
        env.update({k: v.replace("{tmp}", tmp) for k, v in env_extra.items()})
        cmd = [agent, "-binding=127.0.0.1:3306", "-aggr-uri=" + sock, "-api-token=test-token",
               "-api-uri=http://127.0.0.1:%d/h%d" % (api_port, host), "-lock-dir=" + os.path.join(tmp, "lock"),
               "-log-type=stderr", "-fetch-config=false", "-host-id=%d" % host, "-run-dir=" + tmp,
               ac.SMALL_TAG_SKETCH]
        cmd += [a.replace("{tmp}", tmp) for a in extra]
        try:
            run = Run(cmd, env)
            if sig:
                if run.wait_line(sig[1]):
                    run.proc.send_signal(sig[0])
                else:
                    found.append("%s: no %r line to signal after" % (name, sig[1]))
            rc, log = run.finish()
            wanted = [w.replace("{tmp}", tmp) for w in wanted]
        finally:
            if held:
                held.close()
            for s in keep:
                s.close()
    if rc != want_rc:
        found.append("%s: exit status %s, want %d" % (name, rc, want_rc))
    for w in wanted:
        if w not in log:
            found.append("%s: no %r" % (name, w))
    for u in unwanted:
        if u in log:
            found.append("%s: unexpected %r" % (name, u))
    if sig:
        with ac.Api.lock:
            events = [json.loads(body) for path, body in ac.Api.seen
                      if path.startswith("/h%d/" % host) and path.endswith("/events") and body]
        stopped = [e for e in events if e.get("type") == "Agent Shutdown"]
        if len(stopped) != 1:
            found.append("%s: %d shutdown events at the web API" % (name, len(stopped)))
    if found:
        found[-1] += "\n" + log[-2500:]
    return found


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--listen", required=True)
    args = p.parse_args()
    api = ThreadingHTTPServer(("127.0.0.1", 0), ac.Api)
    threading.Thread(target=api.serve_forever, daemon=True).start()
    problems = []
    threads = []
    results = [None] * len(CASES)
    socks = tempfile.mkdtemp(prefix="zq-exit-statuses-")
    listened = [os.path.join(socks, "aggr-%d.sock" % i) for i in range(len(CASES))]
    listener = start_listener(args.listen, listened)

    def one(i):
        results[i] = run_case(args.agent, listened[i], api.server_address[1], i, CASES[i])

    # Most cases wait on whole seconds: all side by side.
    try:
        for i in range(len(CASES)):
            t = threading.Thread(target=one, args=(i,))
            t.start()
            threads.append(t)
        for t in threads:
            t.join()
    finally:
        listener.terminate()
        listener.wait(timeout=30)
        shutil.rmtree(socks, ignore_errors=True)
    api.shutdown()
    for i, found in enumerate(results):
        problems += found if found is not None else ["%s: the case did not finish" % CASES[i][0]]
        print("%-32s %s" % (CASES[i][0], "FAIL" if found else "ok"))
    for pr in problems:
        print("FAIL:", pr, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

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
- an aggregator whose listen queue is full: a connect never waits for
  room, so the sender does not hang; the address choice gives the socket up
  after its 4 seconds ("Ignoring aggregator URI ...: UnixClient.Write:
  cannot connect") and, with no other address, the run ends through the
  fatal line "No valid aggregator URIs" (status 1) before the exit timer;
- SIGTERM and SIGINT while the agent waits for a capture device: the
  shutdown event, "exiting on <signal> [event:sent]", then the orderly
  stop with "exiting main", status 0;
- SIGHUP: the shutdown event and its line, then the end at once (no
  orderly stop), status 0;
- values outside an option's range (a query-id store of 0 or 2^32-1
  slots, max-conn 0, a snapshot too short for the headers, num-procs -3,
  log-level 99, vlan-level 1000, digest-queue-size 0, ...), a binding on
  port 0, a query log that cannot be opened (a directory, a fifo, a file
  in a missing directory) and a word among the options: status 1 at
  start-up with a line naming the option, before anything is captured;
  the same values from the environment are ignored with a warning naming
  them, and num-procs 0 (the platform's thread count) runs;
- a live capture-device that is no device, and a binding on an address
  of no device the capture listens on: a warning naming the binding and
  the devices seen (the capture of a device that is there goes on);
- hostile configuration files (a fifo, also named through the environment,
  /dev/zero, a number beyond a double, an empty list): status 1 at once
  with a line naming the file, never a hang or a fault;
- a rejected environment value (a text that does not read, or a value
  out of its range): a warning naming it, and the option keeps its
  default (capture stays on);
- a capture file whose orderly stop hangs (the sampling task's thread is
  held by ptrace, so the stop waits for it forever): the process still
  ends 10 s after the stop began, status 0, as live capture's watchdog
  ends it. The capture file is a fifo the case writes, so the thread is
  held before the capture can end, however loaded the machine.

Usage: exit_statuses.py --agent PATH --listen PATH
"""

import argparse
import ctypes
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
    """A unix listener that never accepts, its queue already full: a
    blocking connect would wait for good."""
    lsock = socket.socket(socket.AF_UNIX)
    lsock.bind(path)
    lsock.listen(0)
    filler = socket.socket(socket.AF_UNIX)
    filler.connect(path)
    return [lsock, filler]


# Values outside an option's range: the option, the value, what it must be.
# From the command line (or a file) each ends start-up with status 1 and
# the line naming the option.
OUT_OF_RANGE = [
    ("max-query-slots", v, "from 1 to 1048588") for v in ("0", "-1", "2000000000", "4294967295", "1048589")
] + [
    ("max-conn", v, "from 1 to 4294967295") for v in ("0", "-5", "4294967296")
] + [
    ("capture-snaplen", v, "from 140 to 2147483647") for v in ("-1", "1", "139")
] + [
    ("capture-buflen", "-1", "from 0 to 2147483647"),
] + [
    ("stream-length-limit", v, "from 0 to 65536") for v in ("-1", "65537", "99999999999")
] + [
    ("num-procs", "-3", "from 0 to 1024"),
    ("num-procs", "100000", "from 0 to 1024"),
    ("max-digest-length", "-5", "at least -1"),
    ("rtime-warn", "-1h", "at least 0s"),
    ("query-obfuscation", "7", "0, 1 or 2"),
    ("query-obfuscation", "-1", "0, 1 or 2"),
    ("log-level", "99", "from 0 to 7"),
    ("log-level", "-1", "from 0 to 7"),
    ("vlan-level", "-1", "from 0 to 8"),
    ("vlan-level", "1000", "from 0 to 8"),
    ("vlan-id", "70000", "from 0 to 4095"),
    ("capture-subsampling", "9", "from 0 to 8"),
    ("max-tag-slots", "-1", "from 1 to 1048588"),
    ("max-sample-slots", "0", "from 1 to 1048588"),
    ("digest-queue-size", "0", "at least 1"),
    ("digest-queue-size", "-1", "at least 1"),
    ("sample-rate-limit", "-1", "at least 0"),
    ("max-avg-digest-rate", "-1", "at least 0"),
    ("max-avg-digest-rate", "inf", "a finite number of at least 0"),
    ("sample-interval", "1e300", "a number of seconds from 0 to 9.2e+09"),
]

# Start-up refusals: the extra arguments, the line.
REFUSED = [
    (["-%s=%s" % (o, v)], 'invalid value "%s" for flag -%s: value out of range: it must be %s' % (v, o, why))
    for o, v, why in OUT_OF_RANGE
] + [
    (["-binding=127.0.0.1:0"], "invalid binding 127.0.0.1:0: port 0"),
    (["-query-log={tmp}"], 'query-log "{tmp}": couldn\'t open it to log queries: open {tmp}: Is a directory'),
    (["-query-log={tmp}/no-such-dir/q.csv"],
     'query-log "{tmp}/no-such-dir/q.csv": couldn\'t open it to log queries: open {tmp}/no-such-dir/q.csv: '
     "No such file or directory"),
    # A word among the options would drop those after it.
    (["-dry-run", "false"], 'unexpected argument "false": only options are taken'),
    (["stray"], 'unexpected argument "stray": only options are taken'),
]

PTRACE_SEIZE, PTRACE_INTERRUPT = 0x4206, 0x4207
WALL = 0x40000000  # __WALL: wait for a traced thread too
LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def thread_of(pid, name):
    """The id of the process's thread of that name (tasks name their
    threads), or None."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() == name:
                    return int(tid)
        except OSError:
            pass
    return None


FUTEX = "202"  # x86-64 syscall number


def idle_wait(pid, tid):
    """The thread's syscall line while it sleeps in a futex wait, else None."""
    try:
        with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open("/proc/%d/task/%d/syscall" % (pid, tid)) as f:
            call = f.read().strip()
    except OSError:
        return None
    return call if state == "S" and call.split()[0] == FUTEX else None


def hold_thread(pid, name):
    """Stops one thread of the process (the others run on) by attaching to
    it with ptrace, once it sits in its idle wait: asleep on the same futex
    for a while, so it holds no lock another thread needs (a thread held
    part-way through its start could hold the allocator's). Returns its id,
    or None."""
    tid = thread_of(pid, name)
    if tid is None:
        return None
    first = idle_wait(pid, tid)
    time.sleep(0.2)
    if first is None or idle_wait(pid, tid) != first:
        return None
    if LIBC.ptrace(PTRACE_SEIZE, tid, None, None) != 0 or LIBC.ptrace(PTRACE_INTERRUPT, tid, None, None) != 0:
        return None
    return tid


def feed_and_hold(fifo, pcap, proc):
    """Writes the capture into the fifo the agent reads, holding the
    sampling task's thread once the agent has opened it (its tasks run by
    then) and before the capture's end; returns the held thread's id or
    None."""
    deadline = time.time() + LINE_BOUND
    fd = None
    while fd is None and time.time() < deadline and proc.poll() is None:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            time.sleep(0.02)
    if fd is None:
        return None
    os.set_blocking(fd, True)
    with open(pcap, "rb") as f:
        data = f.read()
    os.write(fd, data[:24])  # the file header: the sniffer is made
    tid = None
    while tid is None and time.time() < deadline and proc.poll() is None:
        tid = hold_thread(proc.pid, "SampleStats")
        if tid is None:
            time.sleep(0.02)
    os.write(fd, data[24:])
    os.close(fd)
    return tid


def release_held(tid, proc):
    """Waits (bounded) for the held thread to end with its process, reaping
    it as its tracer; kills the process when it outlives the bound."""
    deadline = time.time() + RUN_BOUND
    while True:
        try:
            done, status = os.waitpid(tid, os.WNOHANG | WALL)
        except ChildProcessError:
            return
        if done == tid and (os.WIFEXITED(status) or os.WIFSIGNALED(status)):
            return
        if time.time() > deadline:
            proc.kill()
            deadline = time.time() + 30
        time.sleep(0.05)


# name, extra arguments, environment, set-up ("lock", "stuck-aggregator",
# "fifo" ({tmp}/fifo.conf), "conf:TEXT" ({tmp}/zq.conf),
# "hung-sampling"), signal sent once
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
     ["[WARN]", "capture-device nosuch0: no such device on this host, so binding=127.0.0.1:3306 is not captured "
      "(devices seen: ", "lo [127.0.0.1/8",
      "No capture device matched binding=127.0.0.1:3306", PROGRAM + " exiting main\n"], []),
    # Live capture goes on for a binding whose traffic may still pass (a
    # mirrored port), but says that it may see none.
    ("device not carrying the binding", ["-capture-device=lo", "-binding=192.0.2.7:3306"], {}, None,
     (signal.SIGTERM, "creating zq-mysql-query sniffer agent for device 1 of 1"), 0,
     ["[WARN]", "binding 192.0.2.7:3306 is not an address of this host: only its traffic that passes lo is "
      "captured (devices seen: ", "lo [127.0.0.1/8", PROGRAM + " exiting main\n"], []),
    ("binding not on this host", ["-binding=192.0.2.7:3306"], {}, None,
     (signal.SIGTERM, "creating zq-mysql-query sniffer agent for device 1 of 1"), 0,
     ["[WARN]", "binding 192.0.2.7:3306 is not an address of this host: only its traffic that passes this host's "
      "devices is captured (devices seen: ", PROGRAM + " exiting main\n"], []),
    ("aggregator listen queue full", ["-dump-file=" + ac.SAMPLE], {}, "stuck-aggregator", None, 1,
     ["UnixClient.Write: cannot connect", "[FATAL]", "No valid aggregator URIs"],
     ["SendToAggregator didn't exit", PROGRAM + " exiting main\n"]),
    ("SIGTERM", ["-capture-device=nosuch0"], {}, None, (signal.SIGTERM, "No capture device matched"), 0,
     [PROGRAM + " exiting on terminated [event:sent] \n", PROGRAM + " exiting main\n"], []),
    ("SIGINT", ["-capture-device=nosuch0"], {}, None, (signal.SIGINT, "No capture device matched"), 0,
     [PROGRAM + " exiting on interrupt [event:sent] \n", PROGRAM + " exiting main\n"], []),
    ("SIGHUP", ["-capture-device=nosuch0"], {}, None, (signal.SIGHUP, "No capture device matched"), 0,
     [PROGRAM + " exiting on hangup [event:sent] \n"], ["exiting main"]),
] + [
    (" ".join(extra), ["-dump-file=" + ac.SAMPLE] + extra, {}, None, None, 1, ["[FATAL]", line],
     ["creating zq-mysql-query sniffer agent", "exiting main"])
    for extra, line in REFUSED
] + [
    # Live capture: refused as from a file, before any device is opened.
    ("live -capture-snaplen=1", ["-capture-snaplen=1"], {}, None, None, 1,
     ["[FATAL]", 'invalid value "1" for flag -capture-snaplen: value out of range: it must be from 140 to 2147483647'],
     ["Capture devices", "exiting main"]),
    # A query log that is a fifo: refused, never waited for.
    ("query log is a fifo", ["-dump-file=" + ac.SAMPLE, "-query-log={tmp}/fifo.conf"], {}, "fifo", None, 1,
     ["[FATAL]", 'query-log "{tmp}/fifo.conf": couldn\'t open it to log queries: '],
     ["creating zq-mysql-query sniffer agent", "exiting main"]),
    # num-procs 0 is the platform's thread count, not an error.
    ("num-procs 0", ["-dump-file=" + ac.SAMPLE, "-num-procs=0"], {}, None, None, 0,
     ["(sync/0) on host", PROGRAM + " exiting main\n"], []),
    # From the environment a value out of its range is ignored with a
    # warning naming it, like a text that does not read.
    ("out-of-range environment values", ["-dump-file=" + ac.SAMPLE],
     {"ZQ_MAX_CONN": "-1", "ZQ_VLAN_LEVEL": "1000", "ZQ_DIGEST_QUEUE_SIZE": "0", "ZQ_NUM_PROCS": "100000"},
     None, None, 0,
     ['ignoring invalid value "-1" for option max-conn from environ: value out of range: it must be from 1 to '
      '4294967295; it keeps "8000"',
      'ignoring invalid value "1000" for option vlan-level from environ: value out of range: it must be from 0 to 8',
      'ignoring invalid value "0" for option digest-queue-size from environ: value out of range: it must be at '
      'least 1',
      'ignoring invalid value "100000" for option num-procs from environ: value out of range',
      "(sync/1) on host", "maxConn=8000 ", PROGRAM + " exiting main\n"], []),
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
    ("config value out of range", ["-config-file={tmp}/zq.conf"], {}, 'conf:{"digest-queue-size": 0}', None, 1,
     ['{tmp}/zq.conf: invalid value "0" for option digest-queue-size: value out of range: it must be at least 1'],
     ["exiting main"]),
    ("rejected environment value", ["-dump-file=" + ac.SAMPLE], {"ZQ_MAX_CONN": "abc"}, None, None, 0,
     ['ignoring invalid value "abc" for option max-conn from environ: parse error; it keeps "8000"',
      "maxConn=8000 ", PROGRAM + " exiting main\n"], []),
    ("capture file, the stop hangs", ["-dump-file={tmp}/capture.pcap"], {}, "hung-sampling", None, 0,
     [PROGRAM + " exiting main. The orderly stop did not end within 10s.\n"],
     [PROGRAM + " exiting main\n", "SendToAggregator didn't exit"]),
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
            if setup == "hung-sampling":
                os.mkfifo(os.path.join(tmp, "capture.pcap"))
            run = Run(cmd, env)
            held_tid = None
            if setup == "hung-sampling":
                held_tid = feed_and_hold(os.path.join(tmp, "capture.pcap"), ac.SAMPLE, run.proc)
                if held_tid is None:
                    found.append("%s: could not hold the sampling task's thread" % name)
            if sig:
                if run.wait_line(sig[1]):
                    run.proc.send_signal(sig[0])
                else:
                    found.append("%s: no %r line to signal after" % (name, sig[1]))
            if held_tid is not None:
                release_held(held_tid, run.proc)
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

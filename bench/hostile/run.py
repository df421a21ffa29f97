#!/usr/bin/python3
"""Peak memory and time of zq-replay and of the agent over hostile, quiet
and closing traffic beside a legitimate session.

The captures are made on first use with tests/hostile/hostile_capture.py
(100 hostile connections each by default) in --dir. For every shape and
program it prints the peak resident set (the kernel's ru_maxrss of the
child), CPU and wall time, and whether the legitimate session kept every
statement: zq-replay's events of the base's clients must be those of the
base alone (times and durations aside where the shape stretches them);
the agent's per-family counts at the listener must include the base's.

  bench/hostile/run.py [--bin DIR] [--dir DIR] [--runs N] [SHAPE...]

--bin is where zq-replay, zq-mysql-query and zq-aggregator-listen are
(default build/release/bin; build them with
`scripts/build release --target zq-replay zq-mysql-query zq-aggregator-listen`).
"""

import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from http.server import ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "agent"))
import agent_capture as ac  # noqa: E402

SHAPES = ["legit", "holes1448", "bytes1asc", "bytes1desc", "quiet", "late"]
GENERATOR = os.path.join(REPO, "tests", "hostile", "hostile_capture.py")
BINDING = "127.0.0.1:3306"


def measured(argv, stdout, env=None, timeout=1800):
    """(exit status, peak RSS in MiB, CPU seconds, wall seconds) of one run."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.STDOUT, env=env)
    deadline = t0 + timeout
    while True:
        pid, status, use = os.wait4(p.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            p.kill()
            pid, status, use = os.wait4(p.pid, 0)
            break
        time.sleep(0.02)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, use.ru_maxrss / 1024.0, use.ru_utime + use.ru_stime, time.monotonic() - t0


def client_events(lines):
    """(origin, event) of every event, without the fields a stretched
    capture changes."""
    out = []
    for line in lines:
        if not line.startswith("{"):
            continue
        e = json.loads(line)
        e.pop("ts", None)
        e.pop("duration_ns", None)
        out.append((e["origin"], json.dumps(e, sort_keys=True)))
    return out


def run_replay(binary, pcap, tmp):
    out = os.path.join(tmp, "replay.jsonl")
    with open(out, "wb") as f:
        rc, rss, cpu, wall = measured([binary, "--binding=" + BINDING, pcap], f)
    with open(out, errors="replace") as f:
        lines = f.read().splitlines()
    return rc, rss, cpu, wall, client_events(lines), lines[-1] if lines else ""


def run_agent(agent, listen, pcap, tmp, api_port, host):
    sock = os.path.join(tmp, "aggr.sock")
    out_path, err_path = os.path.join(tmp, "points.jsonl"), os.path.join(tmp, "listener.err")
    with open(out_path, "wb") as out_file, open(err_path, "wb") as err_file:
        listener = subprocess.Popen([listen, "--unix", sock], stdout=out_file, stderr=err_file)
    try:
        for _ in range(300):
            with open(err_path, errors="replace") as f:
                if "listening on" in f.readline() or listener.poll() is not None:
                    break
            time.sleep(0.1)
        env = dict(os.environ)
        env.pop("__ZQ_SUPERVISOR", None)
        log = os.path.join(tmp, "agent.log")
        with open(log, "wb") as f:
            rc, rss, cpu, wall = measured(
                [agent, "-dump-file=" + pcap, "-binding=" + BINDING, "-aggr-uri=" + sock,
                 "-api-token=bench-token", "-api-uri=http://127.0.0.1:%d/h%d" % (api_port, host),
                 "-lock-dir=" + os.path.join(tmp, "lock"), "-log-type=stderr", "-fetch-config=false",
                 "-host-id=%d" % host, "-run-dir=" + tmp, ac.SMALL_TAG_SKETCH], f, env=env)
    finally:
        listener.terminate()
        listener.wait(timeout=30)
    with open(out_path, errors="replace") as f:
        points = [json.loads(l) for l in f if l.strip()]
    with open(log, errors="replace") as f:
        gaps = [l.strip() for l in f if "gave up" in l or "late cop" in l or "budget" in l]
    return rc, rss, cpu, wall, ac.family_counts(points), gaps


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", default=os.path.join(REPO, "build", "release", "bin"))
    p.add_argument("--dir", default="/tmp/zq-bench/hostile")
    p.add_argument("--connections", type=int, default=100)
    p.add_argument("--runs", type=int, default=1, help="runs per figure; the median is printed")
    p.add_argument("--no-agent", action="store_true")
    p.add_argument("shapes", nargs="*")
    a = p.parse_args()
    shapes = a.shapes or SHAPES
    wanted = sorted(set(shapes) | {"legit"})
    missing = [s for s in wanted if not os.path.exists(os.path.join(a.dir, s + ".pcap"))]
    if missing:
        subprocess.run([sys.executable, GENERATOR, "--out", a.dir, "--connections", str(a.connections)] + missing,
                       check=True)
    replay = os.path.join(a.bin, "zq-replay")
    agent = os.path.join(a.bin, "zq-mysql-query")
    listen = os.path.join(a.bin, "zq-aggregator-listen")
    api = ThreadingHTTPServer(("127.0.0.1", 0), ac.Api)
    threading.Thread(target=api.serve_forever, daemon=True).start()

    def median(xs):
        xs = sorted(xs)
        return xs[len(xs) // 2]

    base_events, base_families = None, None
    failed = False
    print("%-11s %-8s %9s %8s %8s  %s" % ("shape", "program", "peak MiB", "cpu s", "wall s", "legitimate session"))
    for shape in ["legit"] + [s for s in shapes if s != "legit"]:
        pcap = os.path.join(a.dir, shape + ".pcap")
        runs = []
        for _ in range(a.runs):
            with tempfile.TemporaryDirectory() as tmp:
                runs.append(run_replay(replay, pcap, tmp))
        rc, _, _, _, events, tail = runs[-1]
        if base_events is None:
            origins = {o for o, _ in events}
            base_events = [e for _, e in events]
        # The late shape's clients share the base's address, not its ports.
        events = [e for o, e in events if o in origins]
        kept = sum((collections.Counter(base_events) & collections.Counter(events)).values())
        verdict = "%d/%d statements" % (kept, len(base_events))
        if rc != 0 or kept != len(base_events) or len(events) != len(base_events):
            verdict += " FAIL (exit %d, %d events of its clients)" % (rc, len(events))
            failed = True
        print("%-11s %-8s %9.1f %8.2f %8.2f  %s  [%s]" % (
            shape, "replay", median(r[1] for r in runs), median(r[2] for r in runs), median(r[3] for r in runs),
            verdict, tail))
        sys.stdout.flush()
        if a.no_agent:
            continue
        runs = []
        for i in range(a.runs):
            with tempfile.TemporaryDirectory() as tmp:
                runs.append(run_agent(agent, listen, pcap, tmp, api.server_address[1], 3000 + i))
        rc, _, _, _, families, gaps = runs[-1]
        if base_families is None:
            base_families = families
        short = {f: n for f, n in base_families.items() if families.get(f, 0) < n}
        verdict = "%d families kept" % (len(base_families) - len(short))
        if rc != 0 or short:
            verdict += " FAIL (exit %d, short: %s)" % (rc, sorted(short.items())[:5])
            failed = True
        print("%-11s %-8s %9.1f %8.2f %8.2f  %s  [%d give-up/late lines]" % (
            shape, "agent", median(r[1] for r in runs), median(r[2] for r in runs), median(r[3] for r in runs),
            verdict, len(gaps)))
        sys.stdout.flush()
    api.shutdown()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

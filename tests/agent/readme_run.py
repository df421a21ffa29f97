#!/usr/bin/python3
"""The README's "same run by hand", as written there, on a machine without
the web API.

Takes the indented command block that follows "The same run by hand:" in
README.md, puts the built programs, the bundled sample capture and a
private socket path in place of build/release/bin, FILE.pcap and
/tmp/aggr.sock, and runs it: the listener in the background (the line that
ends in "&"), then the agent. The agent must end with status 0 after its
orderly stop ("exiting main"), and the listener must have received its
metric points. Only the lock and run directories are added, so that the
run touches nothing outside its own temporary directory.

Usage: readme_run.py --readme README.md --bin DIR
"""

import argparse
import os
import shlex
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(os.path.dirname(HERE), "fixtures", "sample.pcap")
MARK = "The same run by hand:"


def commands(readme):
    """The block's commands, continuation lines joined."""
    with open(readme) as f:
        lines = f.read().split("\n")
    at = next(i for i, l in enumerate(lines) if MARK in l)
    block = []
    for line in lines[at + 1:]:
        if not line.strip():
            if block:
                break
            continue
        if not line.startswith("    "):
            break
        block.append(line.strip())
    out, cur = [], ""
    for line in block:
        cur += line
        if cur.endswith("\\"):
            cur = cur[:-1]
            continue
        out.append(cur)
        cur = ""
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--readme", required=True)
    p.add_argument("--bin", required=True)
    args = p.parse_args()
    cmds = commands(args.readme)
    if len(cmds) != 2 or not cmds[0].endswith("&"):
        print("FAIL: expected a background listener and the agent, got %r" % cmds, file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        sock = os.path.join(tmp, "aggr.sock")

        def words(cmd):
            cmd = cmd.replace("build/release/bin/", args.bin.rstrip("/") + "/")
            cmd = cmd.replace("FILE.pcap", SAMPLE).replace("/tmp/aggr.sock", sock)
            return shlex.split(cmd)

        listen_cmd = words(cmds[0][:-1])
        agent_cmd = words(cmds[1]) + ["-lock-dir=" + os.path.join(tmp, "lock"), "-run-dir=" + tmp]
        out_path, err_path = os.path.join(tmp, "points.jsonl"), os.path.join(tmp, "listener.err")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            listener = subprocess.Popen(listen_cmd, stdout=out, stderr=err)
        try:
            for _ in range(300):
                with open(err_path, errors="replace") as f:
                    if "listening on" in f.read() or listener.poll() is not None:
                        break
                time.sleep(0.1)
            env = dict(os.environ)
            env.pop("__ZQ_SUPERVISOR", None)
            r = subprocess.run(agent_cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                               timeout=120)
        finally:
            listener.terminate()
            listener.wait(timeout=30)
        log = r.stdout.decode(errors="replace")
        with open(out_path) as f:
            points = [l for l in f if l.strip()]
    problems = []
    if r.returncode != 0:
        problems.append("the agent ended with status %d, want 0" % r.returncode)
    if "exiting main" not in log:
        problems.append("no orderly stop (\"exiting main\")")
    if not any('"host.queries.' in p for p in points):
        problems.append("the listener received no query metrics (%d points)" % len(points))
    for pr in problems:
        print("FAIL:", pr, file=sys.stderr)
    if problems:
        print(log[-3000:], file=sys.stderr)
        return 1
    print("ok: %d points, status 0" % len(points))
    return 0


if __name__ == "__main__":
    sys.exit(main())

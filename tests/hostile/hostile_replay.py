#!/usr/bin/python3
"""zq-replay on the small shapes of hostile_capture.py:

  late   copies of a whole session, each followed by late copies of its
         last request segments and of its SYN: every copy gives the base
         session's events once (no second event, identity kept)
  quiet  clients that go quiet behind a gap while the base session goes on
         for three hold times: each gives its one statement before the
         base session ends (the gap is given up on the capture clock, not
         when the capture ends), and nothing of the half statement behind
         its gap

Usage: hostile_replay.py --replay ZQ-REPLAY
"""

import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "hostile_capture.py")
CONNECTIONS = 12
QUIET_CLIENT = "127.0.0.9:"


def events(replay, pcap):
    r = subprocess.run([replay, pcap], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    if r.returncode != 0:
        raise AssertionError("zq-replay %s: exit %d\n%s" % (pcap, r.returncode, r.stderr.decode()[-2000:]))
    return [json.loads(l) for l in r.stdout.decode().splitlines() if l.startswith("{")]


def shape(e):
    """What a copy of a session must repeat: all but the times and the
    client's port."""
    return (e["conn_id"], e["user"], e["db"], e["action"], e["verb"], e["digest"], e["text"], e["error"],
            e["affected_rows"], e["truncated"])


def check_late(base, got, problems):
    by_origin = collections.defaultdict(list)
    for e in got:
        by_origin[e["origin"]].append(shape(e))
    want = [shape(e) for e in base]
    if len(by_origin) != CONNECTIONS + 1:
        problems.append("late: %d origins, want %d" % (len(by_origin), CONNECTIONS + 1))
    for origin, seen in sorted(by_origin.items()):
        if seen != want:
            extra = len(seen) - len(want)
            problems.append("late: %s gave %d events (%+d), first difference at %s" % (
                origin, len(seen), extra, next((i for i, (a, b) in enumerate(zip(seen, want)) if a != b),
                                               min(len(seen), len(want)))))


def check_quiet(base, got, problems):
    quiet = [(i, e) for i, e in enumerate(got) if e["origin"].startswith(QUIET_CLIENT)]
    last_base = max(i for i, e in enumerate(got) if not e["origin"].startswith(QUIET_CLIENT))
    texts = collections.Counter(e["text"] for _, e in quiet)
    if texts != {"SELECT 1": CONNECTIONS}:
        problems.append("quiet: the quiet clients gave %s" % dict(texts))
    late = [e["origin"] for i, e in quiet if i > last_base]
    if late:
        problems.append("quiet: %d clients' statements came only when the capture ended: %s" % (len(late), late[:3]))
    if [shape(e) for e in got if not e["origin"].startswith(QUIET_CLIENT)] != [shape(e) for e in base]:
        problems.append("quiet: the base session's events changed")


CASES = [("late", check_late), ("quiet", check_quiet)]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--replay", required=True)
    a = p.parse_args()
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, GENERATOR, "--out", tmp, "--connections", str(CONNECTIONS), "legit"] +
                       [name for name, _ in CASES], check=True, stdout=subprocess.DEVNULL)
        base = events(a.replay, os.path.join(tmp, "legit.pcap"))
        for name, check in CASES:
            check(base, events(a.replay, os.path.join(tmp, name + ".pcap")), problems)
    for pr in problems:
        print("FAIL:", pr, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Golden query events of the real MariaDB captures.

For every capture in tests/fixtures/mysql (recorded by
tests/mariadb/capture.py) this runs zq-replay and checks two things:

1. The events are exactly the golden list NAME.events.jsonl beside the
   capture (digest, query id, verb, error, warnings, affected rows, duration
   from the capture times, origin, user, database, text...). The golden
   lists were checked by hand when they were made; after an intended change
   of the decoder or the digester, regenerate them with --update and review
   the diff.
2. The events agree with the server's general log, the ground truth: for
   every plain or compressed session, every entry the log shows (login,
   query, prepare, execute, init db, quit, statistics, shutdown) appears as
   one event of that session, in order, with the logged text; an encrypted
   session yields no events at all.

Usage: replay_golden.py --replay PATH/zq-replay [--update] [NAME...]
"""

import argparse
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), "fixtures", "mysql")

# Commands the server does not write to the general log.
UNLOGGED = {"protocol com_ping", "protocol com_reset_connection", "protocol com_stmt_fetch"}
# General-log command names whose protocol text is not simply derived.
LOGGED_AS = {"Long Data": "protocol com_stmt_send_long_data", "Reset stmt": "protocol com_stmt_reset"}

LOG_LINE = re.compile(r"^(?:\d{6} [ \d]\d:\d\d:\d\d)?\s+(\d+) ([A-Za-z ]+?)\t(.*)$")


def general_log(path):
    """{session id: [(kind, text)]}, continuation lines joined."""
    sessions = {}
    last = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            m = LOG_LINE.match(line)
            if m:
                last = sessions.setdefault(int(m.group(1)), [])
                last.append([m.group(2), m.group(3)])
            elif last:
                last[-1][1] += "\n" + line
    return {k: [tuple(e) for e in v] for k, v in sessions.items()}


def expected_entries(entries):
    """The log's entries as a decoder can see them."""
    out = []
    user = ""
    for kind, text in entries:
        if kind == "Connect" and text.startswith("Access denied"):
            continue  # the outcome of the Connect before it, not a second login
        if kind == "Connect":
            user = text.split("@", 1)[0]
            db = text.split(" on ", 1)[1].split(" ", 1)[0] if " on " in text else ""
            out.append(("login", "LOGIN user=" + user + (" db=" + db if db else "")))
        elif kind == "Init DB":
            out.append(("login", "LOGIN user=" + user + " db=" + text))
        elif kind == "Query":
            out.append(("query", text))
        elif kind == "Prepare":
            out.append(("prepare", text))
        elif kind in ("Execute", "Close stmt"):
            out.append((kind.lower().split()[0], None))  # rebuilt texts are not compared
        elif kind in LOGGED_AS:
            out.append((LOGGED_AS[kind], None))
        else:
            out.append(("protocol com_" + kind.lower().replace(" ", "_"), None))
    return out


def event_entry(ev):
    if ev["verb"] == "protocol":
        return (ev["digest"], None)
    if ev["verb"] == "login":
        return ("login", ev["text"])
    if ev["action"] in ("execute", "close"):
        return (ev["action"], None)
    return (ev["action"], ev["text"])


def run_replays(replay, pcaps, extra=()):
    """{pcap: its output lines, parsed}, from one zq-replay run over every
    capture (a start-up per capture would cost more than the replays)."""
    r = subprocess.run([replay] + list(extra) + pcaps, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    if r.returncode != 0:
        raise AssertionError("zq-replay %s exited %d: %s" % (" ".join(extra), r.returncode, r.stderr.decode()))
    # With several captures each one's lines follow its {"capture": FILE} line.
    out = {} if len(pcaps) > 1 else {pcaps[0]: []}
    lines = out.get(pcaps[0])
    for raw in r.stdout.decode().splitlines():
        item = json.loads(raw)
        if len(pcaps) > 1 and list(item) == ["capture"]:
            lines = out.setdefault(item["capture"], [])
        elif lines is None:
            raise AssertionError("zq-replay: output before the first capture line: %r" % raw)
        else:
            lines.append(item)
    if list(out) != pcaps:
        raise AssertionError("zq-replay: capture lines %s, the captures %s" % (list(out), pcaps))
    for pcap in pcaps:
        label = re.escape(pcap.encode() + b": ") if len(pcaps) > 1 else b""
        summary = (rb"samples=\d+ seconds=[\d.]+" if "--metrics" in extra
                   else rb"seconds=[\d.]+ events_per_second=\d+")
        if not re.search(rb"(?m)^" + label + rb"packets=\d+ events=\d+ " + summary + rb"$", r.stderr):
            raise AssertionError("zq-replay %s: no summary line on stderr: %r" % (pcap, r.stderr))
    return out


def run_replay(replay, pcap, options=()):
    """The output lines of one capture's replay, parsed."""
    return run_replays(replay, [pcap], options)[pcap]


def cut_short(logged, entry):
    """A statement too long for what the decoder keeps comes out cut, with
    the truncated flag (or without text, with the reason): still one event."""
    ev = entry[2]
    if ev.get("truncated") and logged.startswith(ev.get("text", "")):
        return True
    return not ev.get("text") and bool(ev.get("text_empty_reason"))


def brief(want, got):
    """The log entry and the event, megabyte texts shown by start and length."""
    def short(t):
        return t if t is None or len(t) <= 200 else "%s... (%d bytes)" % (t[:200], len(t))
    return "log %r, event %r" % ((want[0], short(want[1])), (got[0], short(got[1])))


def check_against_log(name, events, fixtures=FIXTURES):
    problems = []
    sessions = general_log(os.path.join(fixtures, name + ".general.log"))
    by_conn = {}
    for ev in events:
        by_conn.setdefault(ev["conn_id"], []).append(ev)
    for sid, entries in sorted(sessions.items()):
        if not entries or entries[0][0] != "Connect":
            continue
        got = []
        for e in by_conn.get(str(sid), []):
            if e["digest"] in UNLOGGED:
                continue
            got.append(event_entry(e) + (e,))
        if "SSL/TLS" in entries[0][1]:
            if got:
                problems.append("%s session %d is encrypted but gave %d events" % (name, sid, len(got)))
            continue
        want = expected_entries(entries)
        if len(got) != len(want):
            problems.append("%s session %d: %d events for %d log entries\n  log: %s\n  got: %s"
                            % (name, sid, len(got), len(want), want, [g[:2] for g in got]))
            continue
        for i, (w, g) in enumerate(zip(want, got)):
            if w[0] != g[0] or (w[1] is not None and w[1] != g[1] and not cut_short(w[1], g)):
                problems.append("%s session %d entry %d: %s" % (name, sid, i, brief(w, g)))
    return problems


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--replay", required=True)
    p.add_argument("--update", action="store_true")
    p.add_argument("names", nargs="*")
    args = p.parse_args()
    names = args.names or sorted(f[:-5] for f in os.listdir(FIXTURES) if f.endswith(".pcap"))
    problems = []
    pcaps = [os.path.join(FIXTURES, name + ".pcap") for name in names]
    replayed = run_replays(args.replay, pcaps)
    for name, pcap in zip(names, pcaps):
        events = replayed[pcap]
        golden = os.path.join(FIXTURES, name + ".events.jsonl")
        if args.update:
            with open(golden, "w") as f:
                for ev in events:
                    f.write(json.dumps(ev, ensure_ascii=False) + "\n")
        elif not os.path.exists(golden):
            problems.append("%s: no golden list %s (run with --update)" % (name, golden))
        else:
            with open(golden) as f:
                want = [json.loads(l) for l in f]
            if len(want) != len(events):
                problems.append("%s: %d events, golden list has %d" % (name, len(events), len(want)))
            for i, (w, g) in enumerate(zip(want, events)):
                for k in sorted(set(w) | set(g)):
                    if w.get(k) != g.get(k):
                        problems.append("%s event %d (%s): %s is %r, golden %r"
                                        % (name, i, w.get("text", "")[:40], k, g.get(k), w.get(k)))
        problems += check_against_log(name, events)
        print("%-22s %4d events" % (name, len(events)))
    for pr in problems:
        print("FAIL:", pr, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

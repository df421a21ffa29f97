#!/usr/bin/python3
"""Per-family query metrics of the real MariaDB captures.

For every capture in tests/fixtures/mysql this runs zq-replay --metrics,
where the query events go through the agent's fan task and query metrics
task and come out as per-second samples. The events themselves are the
golden list beside the capture (NAME.events.jsonl, which replay_golden.py
holds equal to zq-replay's events and to the general log).
It checks that, for every query family, the sum of the family's ".tput"
points over all samples equals the number of the server's general-log
entries of that family (the log entries are matched to their events
session by session, as replay_golden.py does, which gives each log entry
its family id), plus the events the log cannot show: commands the server
does not log (ping, reset, fetch), the identity proof after an
authentication switch (a second COM_CHANGE_USER cycle for one logged change
of user) and events of no logged session (a quit after the server's
shutdown). Encrypted sessions give no family at all. The sample totals ("host.totals.queries.tput", "agents.*.queries.tput") must
agree with the event count.

Usage: replay_metrics.py --replay PATH/zq-replay [NAME...]
"""

import argparse
import collections
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay_golden as rg  # noqa: E402

SET_LETTER = {"query": "q", "prepare": "p", "execute": "e", "fetch": "f", "close": "c"}


def family(ev):
    return "host.queries.%s.%s" % (SET_LETTER[ev["action"]], ev["query_id"])


def logged_families(name, events, fixtures=rg.FIXTURES):
    """({family: general-log entries of that family}, {family: events the log cannot show})."""
    counts = collections.Counter()
    extra = collections.Counter()
    sessions = rg.general_log(os.path.join(fixtures, name + ".general.log"))
    by_conn = collections.defaultdict(list)
    for ev in events:
        by_conn[ev["conn_id"]].append(ev)
    logged_conns = {str(sid) for sid, entries in sessions.items() if entries and entries[0][0] == "Connect"}
    for conn, evs in by_conn.items():
        if conn not in logged_conns:
            for e in evs:
                extra[family(e)] += 1
    for sid, entries in sessions.items():
        if not entries or entries[0][0] != "Connect" or "SSL/TLS" in entries[0][1]:
            continue
        got = []
        for e in by_conn.get(str(sid), []):
            if e["digest"] in rg.UNLOGGED:
                extra[family(e)] += 1
                continue
            got.append(e)
        want = rg.expected_entries(entries)
        if len(got) != len(want):
            raise AssertionError("%s session %d: %d events for %d log entries" % (name, sid, len(got), len(want)))
        for e in got:
            counts[family(e)] += 1
    return counts, extra


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--replay", required=True)
    p.add_argument("names", nargs="*")
    args = p.parse_args()
    names = args.names or sorted(f[:-5] for f in os.listdir(rg.FIXTURES) if f.endswith(".pcap"))
    problems = []
    pcaps = [os.path.join(rg.FIXTURES, name + ".pcap") for name in names]
    replayed = rg.run_replays(args.replay, pcaps, ["--metrics"])
    for name, pcap in zip(names, pcaps):
        with open(os.path.join(rg.FIXTURES, name + ".events.jsonl")) as f:
            events = [json.loads(l) for l in f]
        samples = replayed[pcap]
        tput = collections.Counter()
        totals = 0
        running = 0
        for s in samples:
            for k, pt in s["points"].items():
                if k.startswith("host.queries.") and k.endswith(".tput") and k.count(".") == 4:
                    tput[k[: -len(".tput")]] += pt["value"]
            totals += s["points"].get("host.totals.queries.tput", {}).get("value", 0)
            running = max(running, s["points"]["agents.zq_mysql_query.queries.tput"]["value"])
        logged, extra = logged_families(name, events)
        for fam in sorted(set(logged) | set(extra) | set(tput)):
            if tput.get(fam, 0) != logged[fam] + extra[fam]:
                problems.append("%s: %s counted %d, general log has %d (and %d events it cannot show)"
                                % (name, fam, tput.get(fam, 0), logged[fam], extra[fam]))
        if totals != len(events) or running != len(events):
            problems.append("%s: totals %d, running total %d, events %d" % (name, totals, running, len(events)))
        print("%-22s %4d events %3d samples %3d families" % (name, len(events), len(samples), len(tput)))
    for pr in problems:
        print("FAIL:", pr, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

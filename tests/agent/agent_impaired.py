#!/usr/bin/python3
"""The built agent on captures recorded through the impairment relay.

For each named capture of tests/fixtures/mysql-impaired (by default the
two sysbench ones, prepared statements and text queries, and the short
sessions that send their last statement right before they close) this
checks that

- zq-replay's events are exactly the server's general-log entries, session
  by session (replay_golden.check_against_log): a statement lost or counted
  twice on the lossy path shows here first;
- zq-mysql-query, reading the capture with -dump-file, sends per-family
  ".tput" points to zq-aggregator-listen that sum to the general log's
  entries of each family, and totals equal to the event count
  (agent_capture.check, as for the clean captures).

Usage: agent_impaired.py --agent PATH --listen PATH --replay PATH [--dir DIR] [NAME...]
"""

import argparse
import os
import sys
import tempfile
import threading
from http.server import ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "mysql"))
sys.path.insert(0, HERE)
import agent_capture as ac  # noqa: E402
import replay_golden as rg  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(HERE), "fixtures", "mysql-impaired")
# The server's address on the relay's server-side device (tests/impair).
BINDING = "10.30.0.1:3306"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--listen", required=True)
    p.add_argument("--replay", required=True)
    p.add_argument("--dir", default=FIXTURES, help="where the captures are (fresh ones, say)")
    p.add_argument("names", nargs="*", default=["impaired_sysbench_ps", "impaired_sysbench_text", "impaired_closing"])
    args = p.parse_args()
    api = ThreadingHTTPServer(("127.0.0.1", 0), ac.Api)
    threading.Thread(target=api.serve_forever, daemon=True).start()
    problems = []
    for i, name in enumerate(args.names):
        pcap = os.path.join(args.dir, name + ".pcap")
        events = rg.run_replay(args.replay, pcap, ["--binding=" + BINDING])
        decoded = rg.check_against_log(name, events, args.dir)
        problems += decoded
        with tempfile.TemporaryDirectory() as tmp:
            rc, log, points = ac.run_agent(args.agent, args.listen, pcap, tmp, api.server_address[1], 3000 + i,
                                           binding=BINDING)
        if decoded:
            # The families of the log's entries come from the events, which
            # do not match it: only the run itself can be checked.
            ac.check(name, rc, log, points, None, problems)
            tput = ac.family_counts(points)
            sessions = rg.general_log(os.path.join(args.dir, name + ".general.log"))
            problems.append("%s: %d events (%d of commands the server logs), %d counted at the listener; "
                            "the log has %d entries"
                            % (name, len(events), sum(e["digest"] not in rg.UNLOGGED for e in events),
                               sum(tput.values()), sum(len(rg.expected_entries(e)) for e in sessions.values())))
        else:
            ac.check(name, rc, log, points, events, problems, fixtures=args.dir)
    api.shutdown()
    for pr in problems:
        print("FAIL:", pr, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Runs the agent on a capture file beside a real aggregator listener and
prints what reached the listener in a form that does not depend on how the
run fell into seconds: per metric name the sum of its per-second counts
and gauges, and the last value of each running total. Two builds that
treat the same file alike print the same lines, so `diff` of two outputs
checks a change of the agent's path for unchanged results.

Left out, as they follow the wall clock rather than the capture: the
latency quantiles (one latency per third of a millisecond of wall time
enters them), the average rates, the agent's own API and send counters,
and the gauge of tracked connections (its sum grows with the seconds the
run lasts). The query-tag sketch counts and the sample outcome totals can
fall short by what is still queued for their tasks when the file ends
(those tasks stop with the ticks), so a difference on those lines alone,
seen between two runs of one build too, is the stop's timing.

Usage: bench/replay/agent_points.py BIN_DIR CAPTURE [BINDING] [agent args...]
"""

import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIPPED_SUFFIXES = ("p99_latency_us", "avg_tput", "metrics_sent.count", "tracked.count")
SKIPPED_PARTS = (".api.",)


def run(bin_dir, capture, binding, extra):
    tmp = tempfile.mkdtemp(prefix="zq-agent-points-")
    try:
        sock = os.path.join(tmp, "aggr.sock")
        points = os.path.join(tmp, "points.jsonl")
        listen_log = os.path.join(tmp, "listen.log")
        with open(points, "w") as out, open(listen_log, "w") as err:
            listener = subprocess.Popen([os.path.join(bin_dir, "zq-aggregator-listen"), "--unix", sock],
                                        stdout=out, stderr=err)
        try:
            for _ in range(100):
                if "listening" in open(listen_log).read():
                    break
                time.sleep(0.05)
            with open(os.path.join(tmp, "agent.log"), "w") as log:
                rc = subprocess.call([os.path.join(bin_dir, "zq-mysql-query"), "-dump-file=" + capture,
                                      "-binding=" + binding, "-aggr-uri=" + sock, "-api-token=points",
                                      "-api-uri=http://127.0.0.1:9", "-fetch-config=false",
                                      "-lock-dir=" + os.path.join(tmp, "lock"), "-run-dir=" + tmp,
                                      "-log-type=stderr", "-host-id=1"] + extra,
                                     stdout=subprocess.DEVNULL, stderr=log, timeout=600)
            if rc != 0:
                sys.stderr.write(open(os.path.join(tmp, "agent.log")).read()[-4000:])
                raise SystemExit("agent_points: the agent exited with %d" % rc)
        finally:
            listener.terminate()
            listener.wait(timeout=30)
        return [json.loads(line) for line in open(points)]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def summary(points):
    sums = collections.defaultdict(float)
    last = {}
    for p in points:
        name = p["name"]
        if name.endswith(SKIPPED_SUFFIXES) or any(part in name for part in SKIPPED_PARTS):
            continue
        if p["type"] == "d":
            last[name] = max(last.get(name, 0.0), p["value"])
        else:
            sums[(name, p["type"])] += p["value"]
    lines = ["%s %s %.6g" % (name, kind, v) for (name, kind), v in sums.items()]
    lines += ["%s d %.6g" % (name, v) for name, v in last.items()]
    return sorted(lines)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    binding = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1:3306"
    for line in summary(run(sys.argv[1], sys.argv[2], binding, sys.argv[4:])):
        print(line)


if __name__ == "__main__":
    main()

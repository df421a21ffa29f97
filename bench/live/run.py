#!/usr/bin/python3
"""The agent capturing live on loopback while sysbench runs a steady load
against a private MariaDB: CPU per captured statement and drops.

Inside a network namespace of its own (unshare, as tests/mariadb/capture.py
does; its server class is reused), a throw-away mariadbd listens on
127.0.0.1:3306, the agent captures on lo with its default ring and sends
its metrics to a real aggregator listener (zq-aggregator-listen on a unix
socket), and sysbench oltp_read_only (text protocol, 16 statements per
transaction) runs at a fixed transaction rate for a fixed time. Printed:
the statements the agent counted, its processor time (user + system, all
threads, from /proc) over the load, CPU per statement, and the capture's
received, dropped and interface-dropped packets as the agent reported
them. The agent runs on one core (ZQ_BENCH_CPU, default 0), the server and
sysbench on the others (ZQ_BENCH_LOAD_CPUS, default all but that one).

Usage (as root):
    bench/live/run.py [BIN_DIR]   (default build/pgo/bin, else build/release/bin)
Environment: ZQ_LIVE_RATE (statements per second, default 10000),
ZQ_LIVE_SECONDS (default 20), ZQ_LIVE_ROUNDS (default 3; the median is
printed beside each round).
"""

import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "mariadb"))
import capture  # noqa: E402  (the private server and its account)

STATEMENTS_PER_TRANSACTION = 16  # oltp_read_only: 14 queries, BEGIN, COMMIT
SETUP_SQL = """
CREATE DATABASE zq;
CREATE USER '%(user)s'@'%%' IDENTIFIED BY '%(pw)s';
GRANT ALL ON *.* TO '%(user)s'@'%%';
""" % {"user": capture.USER, "pw": capture.PASSWORD}


def log(*a):
    print("live:", *a, file=sys.stderr, flush=True)


def cpu_seconds(pid):
    """User + system time of a process, every thread, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick


def wait_for(path, text, bound=30.0):
    deadline = time.time() + bound
    while time.time() < deadline:
        try:
            if text in open(path).read():
                return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def last_totals(points_path):
    """The last value of each running total and the sum of each count."""
    out = {}
    for line in open(points_path):
        p = json.loads(line)
        if p["type"] == "d":
            out[p["name"]] = max(out.get(p["name"], 0.0), p["value"])
        elif p["type"] == "c":
            out[p["name"]] = out.get(p["name"], 0.0) + p["value"]
    return out


def one_round(bin_dir, rate, seconds, agent_cpu, load_cpus):
    tmp = tempfile.mkdtemp(prefix="zq-live-")
    listener = agent = None
    try:
        sock = os.path.join(tmp, "aggr.sock")
        points = os.path.join(tmp, "points.jsonl")
        listen_log = os.path.join(tmp, "listen.log")
        agent_log = os.path.join(tmp, "agent.log")
        with open(points, "w") as out, open(listen_log, "w") as err:
            listener = subprocess.Popen([os.path.join(bin_dir, "zq-aggregator-listen"), "--unix", sock],
                                        stdout=out, stderr=err)
        if not wait_for(listen_log, "listening"):
            raise SystemExit("live: the aggregator listener did not start")
        with open(agent_log, "w") as err:
            agent = subprocess.Popen(["taskset", "-c", agent_cpu, os.path.join(bin_dir, "zq-mysql-query"),
                                      "-binding=127.0.0.1:%d" % capture.PORT, "-aggr-uri=" + sock,
                                      "-api-token=live", "-api-uri=http://127.0.0.1:9", "-fetch-config=false",
                                      "-lock-dir=" + os.path.join(tmp, "lock"), "-run-dir=" + tmp,
                                      "-log-type=stderr", "-host-id=1"],
                                     stdout=subprocess.DEVNULL, stderr=err)
        if not wait_for(agent_log, "Applying filter"):
            raise SystemExit("live: the agent did not start capturing; see " + agent_log)
        time.sleep(1.0)  # the capture handle is open once the filter is set
        tps = max(1, round(rate / STATEMENTS_PER_TRANSACTION))
        before = cpu_seconds(agent.pid)
        t0 = time.time()
        bench = subprocess.run(["taskset", "-c", load_cpus, "sysbench", "oltp_read_only", "--db-driver=mysql",
                                "--mysql-host=127.0.0.1", "--mysql-port=%d" % capture.PORT,
                                "--mysql-user=" + capture.USER, "--mysql-password=" + capture.PASSWORD,
                                "--mysql-db=zq", "--mysql-ssl=off", "--db-ps-mode=disable", "--tables=1",
                                "--table-size=1000", "--threads=4", "--rate=%d" % tps,
                                "--time=%d" % seconds, "--events=0", "run"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=seconds + 120)
        wall = time.time() - t0
        # Two ticks for the last statements to be counted and reported.
        time.sleep(2.5)
        used = cpu_seconds(agent.pid) - before
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=60)
        agent = None
        if bench.returncode != 0:
            raise SystemExit("live: sysbench failed:\n" + bench.stdout.decode(errors="replace")[-2000:])
        listener.terminate()
        listener.wait(timeout=30)
        listener = None
        totals = last_totals(points)
        sent = 0
        for line in bench.stdout.decode(errors="replace").splitlines():
            if line.strip().startswith("total:") and sent == 0:
                sent = int(line.split()[1])  # the first "total:" is the queries total
        stmts = totals.get("agents.zq_mysql_query.queries.tput", 0.0)

        def capture_total(suffix):
            # Every capture device the agent opened (lo here).
            return sum(v for k, v in totals.items() if k.startswith("agents.all.libpcap.") and k.endswith(suffix))

        return {
            "sent": sent,
            "rate": sent / wall if wall > 0 else 0.0,
            "statements": stmts,
            "cpu": used,
            "us_per_stmt": 1e6 * used / stmts if stmts else float("nan"),
            "received": capture_total(".packets_received.tput"),
            "dropped": capture_total(".packets_dropped.tput"),
            "ifdropped": capture_total(".packets_ifdropped.tput"),
        }
    finally:
        for p in (agent, listener):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait(timeout=30)
        shutil.rmtree(tmp, ignore_errors=True)


def inside(bin_dir):
    capture.run(["ip", "link", "set", "lo", "up", "mtu", str(capture.MTU)])
    rate = int(os.environ.get("ZQ_LIVE_RATE", "10000"))
    seconds = int(os.environ.get("ZQ_LIVE_SECONDS", "20"))
    rounds = max(1, int(os.environ.get("ZQ_LIVE_ROUNDS", "3")))
    agent_cpu = os.environ.get("ZQ_BENCH_CPU", "0")
    others = sorted(os.sched_getaffinity(0) - {int(agent_cpu)})
    load_cpus = os.environ.get("ZQ_BENCH_LOAD_CPUS", ",".join(str(c) for c in others) or agent_cpu)
    root = tempfile.mkdtemp(prefix="zq-mariadb-", dir=capture.scratch_dir())
    os.chmod(root, 0o755)
    server = capture.Server(root)
    try:
        log("starting mariadbd in", root)
        server.start()
        server.admin_sql(SETUP_SQL)
        capture.run(["sysbench", "oltp_read_only", "--db-driver=mysql", "--mysql-socket=" + server.sock,
                     "--mysql-user=root", "--mysql-db=zq", "--tables=1", "--table-size=1000", "prepare"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print("agent %s on core %s, load on cores %s, %d statements/s for %d s, %d rounds"
              % (os.path.join(bin_dir, "zq-mysql-query"), agent_cpu, load_cpus, rate, seconds, rounds))
        print("%-6s %10s %9s %10s %8s %10s %10s %8s %9s" % ("round", "sent", "sent/s", "counted", "cpu s",
                                                           "us/stmt", "received", "dropped", "ifdropped"))
        results = []
        for i in range(rounds):
            r = one_round(bin_dir, rate, seconds, agent_cpu, load_cpus)
            results.append(r)
            print("%-6d %10d %9.0f %10.0f %8.2f %10.2f %10.0f %8.0f %9.0f" % (
                i + 1, r["sent"], r["rate"], r["statements"], r["cpu"], r["us_per_stmt"], r["received"],
                r["dropped"], r["ifdropped"]), flush=True)
        print("median %30s %8.2f %10.2f %19s %9s" % (
            "", statistics.median(r["cpu"] for r in results), statistics.median(r["us_per_stmt"] for r in results),
            "drops %d" % sum(r["dropped"] + r["ifdropped"] for r in results), ""))
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] != "--inside" else None
    if "--inside" in sys.argv:
        inside(sys.argv[sys.argv.index("--inside") + 1])
        return
    if bin_dir is None:
        for d in ("build/pgo/bin", "build/release/bin"):
            if os.path.exists(os.path.join(REPO, d, "zq-mysql-query")):
                bin_dir = os.path.join(REPO, d)
                break
    if bin_dir is None:
        raise SystemExit("live: no built agent; give BIN_DIR")
    if os.geteuid() != 0:
        raise SystemExit("live: needs root (network namespace, live capture)")
    argv = [sys.executable, os.path.abspath(__file__), "--inside", os.path.abspath(bin_dir)]
    sys.exit(subprocess.run(["unshare", "--net", "--"] + argv, timeout=3600).returncode)


if __name__ == "__main__":
    main()

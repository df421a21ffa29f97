#!/usr/bin/python3
"""A lossy network path between two network namespaces, in user space.

The kernel here may lack the netem qdisc, so tests that need real TCP
retransmissions, duplicates and reordering put this relay between a client
and a server instead. It runs as root:

1. in the namespace it was started in (the server side) it opens the TUN
   device SERVER_TUN and gives it SERVER_ADDR, point to point to CLIENT_ADDR;
2. it moves itself into a new, empty network namespace (the client side),
   brings up its loopback and opens CLIENT_TUN there with CLIENT_ADDR;
3. it prints "ready PID" and forwards IP packets between the two devices,
   each direction through an Impairment of its own: a packet is dropped,
   sent twice, or held back so that later ones overtake it, and every
   packet is delayed.

Clients run on the client side with nsenter --net=/proc/PID/ns/net. The
relay ends when its standard input closes (so it never outlives the test
that started it), on SIGTERM or SIGINT, or after --max-seconds; it then
prints one JSON line of statistics. The TUN devices and the client
namespace are not persistent: they go away with the relay's last file and
its last process.

The decisions come from a generator seeded per direction, so the n-th
packet of a direction always meets the same fate for a given seed; what
TCP makes of that still depends on timing.
"""

import argparse
import ctypes
import fcntl
import heapq
import json
import os
import random
import select
import signal
import struct
import subprocess
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000
CLONE_NEWNET = 0x40000000
# Packets in flight inside the relay; beyond that a packet is dropped (and
# counted apart from the chosen drops).
MAX_HELD = 20000
MAX_READS_PER_WAKE = 256


class Impairment:
    """The fate of each packet of one direction."""

    def __init__(self, seed, direction, drop=0.0, dup=0.0, reorder=0.0, delay_ms=1.0, reorder_ms=5.0, dup_ms=None):
        self.rng = random.Random("%s/%s" % (seed, direction))
        self.drop, self.dup, self.reorder = drop, dup, reorder
        self.delay, self.reorder_delay = delay_ms / 1000.0, reorder_ms / 1000.0
        # How long after its original a duplicate comes (one delay unless given).
        self.dup_delay = (delay_ms if dup_ms is None else dup_ms) / 1000.0
        self.counts = {"packets": 0, "dropped": 0, "duplicated": 0, "reordered": 0, "overflow": 0}

    def delays(self):
        """Seconds after which the packet goes out, once per copy; none when it is dropped.
        Every decision draws the same numbers whatever the outcome, so one
        outcome never shifts the ones after it."""
        self.counts["packets"] += 1
        r_drop, r_dup, r_reorder = self.rng.random(), self.rng.random(), self.rng.random()
        if r_drop < self.drop:
            self.counts["dropped"] += 1
            return []
        first = self.delay
        if r_reorder < self.reorder:
            self.counts["reordered"] += 1
            first += self.reorder_delay
        out = [first]
        if r_dup < self.dup:
            self.counts["duplicated"] += 1
            out.append(first + self.dup_delay)
        return out


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, timeout=10)


def configure(dev, addr, peer, mtu):
    ip("addr", "add", addr, "peer", peer, "dev", dev)
    ip("link", "set", dev, "mtu", str(mtu), "up")


def unshare_net():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")


def tcp_counters():
    """This namespace's TCP counters (the Tcp and TcpExt lines of /proc/net)."""
    out = {}
    for path in ("/proc/net/snmp", "/proc/net/netstat"):
        with open(path) as f:
            lines = f.read().splitlines()
        for names, values in zip(lines[::2], lines[1::2]):
            kind, names = names.split(":", 1)
            if kind in ("Tcp", "TcpExt"):
                out.update(zip(names.split(), (int(v) for v in values.split(":", 1)[1].split())))
    return out


def relay(fds, impairments, control, deadline):
    """Forwards until control reaches end of file, a signal arrives or the deadline passes."""
    stop = []
    for s in (signal.SIGTERM, signal.SIGINT):
        signal.signal(s, lambda *_: stop.append(1))
    held = []  # (due, order, destination fd, packet)
    order = 0
    other = {fds[0]: fds[1], fds[1]: fds[0]}
    while not stop and time.monotonic() < deadline:
        now = time.monotonic()
        wait = min(held[0][0] - now if held else 0.5, deadline - now)
        try:
            ready, _, _ = select.select([fds[0], fds[1], control], [], [], max(wait, 0))
        except InterruptedError:
            continue
        if control in ready and not os.read(control, 4096):
            break
        for fd in fds:
            if fd not in ready:
                continue
            imp = impairments[fd]
            for _ in range(MAX_READS_PER_WAKE):
                try:
                    pkt = os.read(fd, 65536)
                except BlockingIOError:
                    break
                now = time.monotonic()
                for d in imp.delays():
                    if len(held) >= MAX_HELD:
                        imp.counts["overflow"] += 1
                        continue
                    order += 1
                    heapq.heappush(held, (now + d, order, other[fd], pkt))
        now = time.monotonic()
        while held and held[0][0] <= now:
            _, _, fd, pkt = heapq.heappop(held)
            try:
                os.write(fd, pkt)
            except OSError:
                pass  # a full or vanished device loses the packet, as a wire would


class ImpairedPath:
    """The relay as a child of the calling process, for tests: the caller's
    namespace is the server side. Use as a context manager; stats holds the
    relay's statistics once it has ended."""

    def __init__(self, **options):
        argv = [sys.executable, os.path.abspath(__file__)]
        for k, v in options.items():
            argv += ["--" + k.replace("_", "-"), str(v)]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.stats = None
        ready, _, _ = select.select([self.proc.stdout], [], [], 15)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("ready "):
            self.close()
            raise RuntimeError("impairment relay did not start: %r" % line)
        self.netns = "/proc/%d/ns/net" % int(line.split()[1])

    def client(self, cmd):
        """cmd run on the client side."""
        return ["nsenter", "--net=" + self.netns, "--"] + list(cmd)

    def close(self):
        # Closing the relay's standard input (communicate does) ends it.
        try:
            out, _ = self.proc.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate(timeout=15)
        lines = out.decode().splitlines()
        if lines and lines[-1].startswith("{"):
            self.stats = json.loads(lines[-1])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seed", default="1")
    p.add_argument("--drop", type=float, default=0.03)
    p.add_argument("--dup", type=float, default=0.02)
    p.add_argument("--reorder", type=float, default=0.10)
    p.add_argument("--delay-ms", type=float, default=1.0)
    p.add_argument("--reorder-ms", type=float, default=5.0)
    p.add_argument("--dup-ms", type=float, default=None, help="a duplicate's delay behind its original")
    p.add_argument("--server-tun", default="zqs0")
    p.add_argument("--client-tun", default="zqc0")
    p.add_argument("--server-addr", default="10.30.0.1")
    p.add_argument("--client-addr", default="10.30.0.2")
    p.add_argument("--mtu", type=int, default=1500)
    p.add_argument("--client-cwnd", type=int, default=0, help="lock the client's congestion window (segments)")
    p.add_argument("--max-seconds", type=float, default=1800)
    a = p.parse_args()
    deadline = time.monotonic() + a.max_seconds
    server = open_tun(a.server_tun)
    configure(a.server_tun, a.server_addr, a.client_addr, a.mtu)
    unshare_net()
    ip("link", "set", "lo", "up")
    client = open_tun(a.client_tun)
    configure(a.client_tun, a.client_addr, a.server_addr, a.mtu)
    if a.client_cwnd:
        # A congestion window held small, as after repeated losses: the
        # client's writes then queue behind unacknowledged ones and leave
        # together, the last ones with its FIN.
        ip("route", "replace", a.server_addr, "dev", a.client_tun, "src", a.client_addr,
           "cwnd", "lock", str(a.client_cwnd))
    knobs = dict(drop=a.drop, dup=a.dup, reorder=a.reorder, delay_ms=a.delay_ms, reorder_ms=a.reorder_ms,
                 dup_ms=a.dup_ms)
    to_server = Impairment(a.seed, "to-server", **knobs)
    to_client = Impairment(a.seed, "to-client", **knobs)
    print("ready %d" % os.getpid(), flush=True)
    relay((client, server), {client: to_server, server: to_client}, sys.stdin.fileno(), deadline)
    print(json.dumps({"to_server": to_server.counts, "to_client": to_client.counts,
                      "client_tcp": tcp_counters()}), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The impairment relay on a real TCP transfer.

In a network namespace of its own (the server side) this starts the relay,
sends 1 MiB from the client side to an echo server on the server side and
reads it back, and checks that

- every byte arrives, in order, both ways;
- the relay dropped, duplicated and held back packets in both directions;
- TCP noticed: both ends retransmitted (the namespaces' RetransSegs) and
  the receivers reported duplicates (D-SACKs sent and received), and a
  capture on the server side shows retransmitted segments and D-SACKs
  (tcp_trace);
- when the relay ends, its devices and its client namespace are gone;
- a seed gives the same decisions every time, and directions their own.

Needs root and /dev/net/tun; exits 77 (skipped) without them.
"""

import hashlib
import os
import socket
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "mariadb"))
import relay  # noqa: E402

SIZE = 1 << 20
PORT = 3306  # what capture.Capture records


def echo_server(sock, done):
    conn, _ = sock.accept()
    with conn:
        conn.settimeout(30)
        while True:
            b = conn.recv(65536)
            if not b:
                break
            conn.sendall(b)
    done.set()


CLIENT = """
import hashlib, socket, sys, threading
data = bytes(range(256)) * (%(size)d // 256)
s = socket.create_connection(("10.30.0.1", %(port)d), timeout=30)
threading.Thread(target=lambda: (s.sendall(data), s.shutdown(socket.SHUT_WR)), daemon=True).start()
h, n = hashlib.sha256(), 0
while n < len(data):
    b = s.recv(65536)
    if not b:
        break
    h.update(b)
    n += len(b)
print(n, h.hexdigest())
"""


def inside():
    problems = []
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    import capture  # noqa: E402 (its Capture records port 3306 on a live device)
    import tcp_trace  # noqa: E402
    pcap = os.path.join(os.environ.get("TMPDIR", "/tmp"), "zq-relay-test-%d.pcap" % os.getpid())
    server_before = relay.tcp_counters()
    srv = socket.socket()
    srv.settimeout(30)
    with relay.ImpairedPath(seed=11, drop=0.05, dup=0.03, reorder=0.1) as path:
        srv.bind(("10.30.0.1", PORT))
        srv.listen()
        done = threading.Event()
        threading.Thread(target=echo_server, args=(srv, done), daemon=True).start()
        cap = capture.Capture(pcap, "any", snaplen=capture.IMPAIRED_SNAPLEN)
        try:
            r = subprocess.run(path.client([sys.executable, "-c", CLIENT % {"size": SIZE, "port": PORT}]),
                               stdout=subprocess.PIPE, timeout=60, check=True)
            done.wait(30)
        finally:
            lost = cap.stop()
        netns_inode = os.stat(path.netns).st_ino
    data = bytes(range(256)) * (SIZE // 256)
    if r.stdout.decode().split() != [str(SIZE), hashlib.sha256(data).hexdigest()]:
        problems.append("echo came back as %r" % r.stdout)

    stats = path.stats or {}
    for direction in ("to_server", "to_client"):
        c = stats.get(direction, {})
        for k in ("dropped", "duplicated", "reordered"):
            if not c.get(k):
                problems.append("relay %s: nothing %s (%s)" % (direction, k, c))
    server = {k: v - server_before.get(k, 0) for k, v in relay.tcp_counters().items()}
    client = stats.get("client_tcp", {})
    for side, c in (("server", server), ("client", client)):
        if not c.get("RetransSegs"):
            problems.append("%s side retransmitted nothing" % side)
    if not (server.get("TCPDSACKOldSent", 0) + client.get("TCPDSACKOldSent", 0)):
        problems.append("no D-SACK sent on either side")
    if not (server.get("TCPDSACKRecv", 0) + client.get("TCPDSACKRecv", 0)):
        problems.append("no D-SACK received on either side")
    seen = tcp_trace.trace(pcap, PORT)
    os.unlink(pcap)
    if lost:
        problems.append("the capture lost %d packets" % lost)
    for side in ("client", "server"):
        if not seen[side]["repeats"]:
            problems.append("the capture shows no retransmission from the %s: %s" % (side, seen))
    if not (seen["client"]["dsacks"] + seen["server"]["dsacks"]):
        problems.append("the capture shows no D-SACK: %s" % seen)

    # Gone with the relay: the server-side device, and every process of the
    # client namespace (so the namespace itself).
    if subprocess.run(["ip", "link", "show", "zqs0"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode == 0:
        problems.append("zqs0 outlived the relay")
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.stat("/proc/%s/ns/net" % pid).st_ino == netns_inode:
                problems.append("process %s still in the client namespace" % pid)
        except OSError:
            pass
    print("relay:", {k: stats.get(k) for k in ("to_server", "to_client")})
    print("capture:", seen)
    return problems


def decisions(seed, direction, n=2000):
    imp = relay.Impairment(seed, direction, drop=0.1, dup=0.1, reorder=0.1)
    return [tuple(imp.delays()) for _ in range(n)]


def main():
    if "--inside" in sys.argv:
        problems = inside()
    else:
        problems = []
        if decisions(5, "to-server") != decisions(5, "to-server"):
            problems.append("one seed gave two sequences of decisions")
        if decisions(5, "to-server") in (decisions(5, "to-client"), decisions(6, "to-server")):
            problems.append("directions or seeds share their decisions")
        if not problems:
            if os.geteuid() != 0 or not os.path.exists("/dev/net/tun") or subprocess.run(
                    ["unshare", "--net", "true"], stderr=subprocess.DEVNULL).returncode != 0:
                print("needs root, /dev/net/tun and network namespaces")
                return 77
            return subprocess.run(["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), "--inside"],
                                  timeout=300).returncode
    for pr in problems:
        print("FAIL:", pr, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

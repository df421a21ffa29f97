#!/usr/bin/python3
"""Capture files of hostile, quiet and closing traffic beside a legitimate
session, for the reassembly's benchmark (bench/hostile) and tests.

Every capture holds the base capture's sessions (a real one of
tests/fixtures, its times stretched over the capture's span) and, for most
shapes, CONNECTIONS further clients (127.0.0.9, ports from 20000) sending to
the base's server:

  legit       the base alone (what the others are compared with)
  holes1448   each client sends a segment, skips a byte and sends 1448-byte
              segments behind the hole, which never fills
  bytes1asc   the same with one-byte segments, ascending
  bytes1desc  the same with one-byte segments, descending (each one before
              the one sent before it)
  quiet       each client sends a statement, gets a result in two segments,
              then sends the second half of its next statement (the first
              is lost) and nothing more, while the base session goes on
              well past the hold time
  late        each client is a copy of the base's first session on a port
              of its own; after its close come copies of its last request
              segments and of its SYN, as a retransmission or a duplicate
              that the network delayed reaches the capture after the FIN

The hostile segments come round-robin over the clients within SPAN
seconds of capture time (so the hold time frees nothing of them before the
capture ends). Written as nanosecond pcap, Ethernet, IPv4; streamed, so a
capture of a GB takes no more memory than a small one.

Usage: hostile_capture.py --out DIR [--base PCAP] [--connections N] [--span S] SHAPE...
"""

import argparse
import heapq
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
DEFAULT_BASE = os.path.join(REPO, "tests", "fixtures", "mysql", "sysbench.pcap")

FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10
LINK_ETHERNET, LINK_SLL, LINK_NULL = 1, 113, 0
HOSTILE_CLIENT = bytes([127, 0, 0, 9])
FIRST_PORT = 20000
# The per-direction bounds the agent holds behind a gap: 8 MiB, or 16384
# segments; the shapes send a little more than reaches either.
SEGMENTS_1448 = 6000
SEGMENTS_1 = 17000
SECOND = 1_000_000_000


def read_frames(path):
    """(time in ns, IPv4 packet bytes) of a classic pcap file, in file order."""
    out = []
    with open(path, "rb") as f:
        head = f.read(24)
        magic = struct.unpack("<I", head[:4])[0]
        if magic in (0xA1B2C3D4, 0xA1B23C4D):
            endian = "<"
        else:
            endian = ">"
            magic = struct.unpack(">I", head[:4])[0]
        nano = magic == 0xA1B23C4D
        link = struct.unpack(endian + "I", head[20:24])[0] & 0x0FFFFFFF
        skip = {LINK_ETHERNET: 14, LINK_SLL: 16, LINK_NULL: 4}.get(link)
        if skip is None:
            raise SystemExit("%s: link type %d is not read here" % (path, link))
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                break
            sec, frac, caplen, _ = struct.unpack(endian + "IIII", rec)
            frame = f.read(caplen)
            ip = frame[skip:]
            if len(ip) < 20 or ip[0] >> 4 != 4:
                continue
            out.append((sec * SECOND + (frac if nano else frac * 1000), ip))
    return out


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ipv4_tcp(src, sport, dst, dport, seq, ack, flags, payload=b""):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4, flags, 65535, 0, 0)
    total = 20 + len(tcp) + len(payload)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0, 0x4000, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return ip + tcp + payload


def tcp_fields(ip):
    """(source address, source port, destination address, destination port, seq, ack, flags, payload)."""
    ihl = (ip[0] & 15) * 4
    total = struct.unpack("!H", ip[2:4])[0]
    sport, dport, seq, ack, off, flags = struct.unpack("!HHIIBB", ip[ihl:ihl + 14])
    hl = (off >> 4) * 4
    return ip[12:16], sport, ip[16:20], dport, seq, ack, flags, ip[ihl + hl:total]


def with_port(ip, client_port, server_port):
    """The packet with its client port changed (the checksum is left as it
    was: the agent does not check it)."""
    ihl = (ip[0] & 15) * 4
    sport, dport = struct.unpack("!HH", ip[ihl:ihl + 4])
    if sport == server_port:
        ports = struct.pack("!HH", sport, client_port)
    else:
        ports = struct.pack("!HH", client_port, dport)
    return ip[:ihl] + ports + ip[ihl + 4:]


def write_pcap(path, frames):
    """frames: (time ns, IPv4 bytes) in time order."""
    eth = b"\0" * 12 + b"\x08\x00"
    n = 0
    with open(path, "wb", buffering=1 << 20) as f:
        f.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 262144, LINK_ETHERNET))
        for ts, ip in frames:
            frame = eth + ip
            f.write(struct.pack("<IIII", ts // SECOND, ts % SECOND, len(frame), len(frame)))
            f.write(frame)
            n += 1
    return n


def stretched(base, start, span):
    """The base's frames moved to begin at `start`, spread over `span` ns."""
    t0, t1 = base[0][0], base[-1][0]
    scale = span / max(t1 - t0, 1)
    return [(start + int((t - t0) * scale), ip) for t, ip in base]


def server_of(base):
    """The server's address and port: the destination of the first SYN."""
    for _, ip in base:
        src, sport, dst, dport, _, _, flags, _ = tcp_fields(ip)
        if flags & SYN and not flags & ACK:
            return dst, dport
    raise SystemExit("the base capture has no SYN")


def round_robin(clients, length, packet, start, span):
    """Packet j of client i (packet(i, j), for j below length) at
    start + (j * clients + i) * step, all within span; made as written."""
    step = span // max(length * clients, 1)
    for j in range(length):
        for i in range(clients):
            yield start + (j * clients + i) * step, packet(i, j)


def held_behind_a_hole(server, n, size, count, descending, start, span):
    """Each client: a first segment (it opens the connection), a hole of one
    byte, then `count` segments of `size` bytes behind it."""
    dst, dport = server
    payload = bytes(size)
    opening = mysql_packet(0, b"\x03abcd")

    def packet(i, j):
        port = FIRST_PORT + i
        seq = 1000 + i * 7919
        if j == 0:
            return ipv4_tcp(HOSTILE_CLIENT, port, dst, dport, seq, 1, ACK | PSH, opening)
        k = count - j if descending else j - 1
        return ipv4_tcp(HOSTILE_CLIENT, port, dst, dport, seq + len(opening) + 1 + k * size, 1, ACK, payload)

    return round_robin(n, count + 1, packet, start, span)


def mysql_packet(seq, body):
    return struct.pack("<I", len(body))[:3] + bytes([seq]) + body


def quiet_clients(server, n, start, span):
    """Each client: SELECT, a one-row result in two segments, then the second
    half of its next statement; then nothing."""
    dst, dport = server
    query = mysql_packet(0, b"\x03SELECT 1")
    col = mysql_packet(2, b"\x03def\x00\x00\x00\x011\x00\x0c\x3f\x00\x01\x00\x00\x00\x08\x81\x00\x00\x00\x00")
    result = (mysql_packet(1, b"\x01") + col + mysql_packet(3, b"\xfe\x00\x00\x02\x00") + mysql_packet(4, b"\x011") +
              mysql_packet(5, b"\xfe\x00\x00\x02\x00"))
    cut = len(result) // 2
    second = mysql_packet(0, b"\x03SELECT 2")

    def packet(i, j):
        port = FIRST_PORT + i
        c, s = 1000 + i * 7919, 50000 + i * 104729
        return [
            lambda: ipv4_tcp(HOSTILE_CLIENT, port, dst, dport, c, s, ACK | PSH, query),
            lambda: ipv4_tcp(dst, dport, HOSTILE_CLIENT, port, s, c + len(query), ACK | PSH, result[:cut]),
            lambda: ipv4_tcp(dst, dport, HOSTILE_CLIENT, port, s + cut, c + len(query), ACK | PSH, result[cut:]),
            lambda: ipv4_tcp(HOSTILE_CLIENT, port, dst, dport, c + len(query) + 5, s + len(result), ACK | PSH,
                             second[5:]),
        ][j]()

    return round_robin(n, 4, packet, start, span)


def late_copies(base, server, n, start, span):
    """Copies of the base's first session on ports of their own, one after
    another within span, each followed by late copies of its last request
    segments with payload and of its SYN."""
    dst, dport = server
    first_port = None
    session = []
    for t, ip in base:
        src, sport, d, dp, seq, ack, flags, payload = tcp_fields(ip)
        client_port = dp if sport == dport else sport
        if first_port is None:
            first_port = client_port
        if client_port == first_port:
            session.append((t, ip))
    t0 = session[0][0]
    length = session[-1][0] - t0
    gap = max(span // max(n, 1), length + 200_000_000)
    requests = [ip for _, ip in session if tcp_fields(ip)[3] == dport and tcp_fields(ip)[7]]
    syn = next(ip for _, ip in session if tcp_fields(ip)[6] & SYN and tcp_fields(ip)[3] == dport)
    out = []
    for i in range(n):
        port = FIRST_PORT + i
        at = start + i * gap
        for t, ip in session:
            out.append((at + (t - t0), with_port(ip, port, dport)))
        end = at + length
        # The request copies first: on the old connection's endpoint they
        # would open a connection of their own and be decoded again.
        copies = requests[-2:] + [syn]
        for k, ip in enumerate(copies):
            out.append((end + 50_000_000 + k * 1_000_000, with_port(ip, port, dport)))
    out.sort(key=lambda f: f[0])
    return out


def make(shape, base, out_dir, n, span):
    server = server_of(base)
    start = base[0][0]
    legit_span = span
    hostile = []
    if shape == "legit":
        pass
    elif shape == "holes1448":
        hostile = held_behind_a_hole(server, n, 1448, SEGMENTS_1448, False, start, span)
    elif shape == "bytes1asc":
        hostile = held_behind_a_hole(server, n, 1, SEGMENTS_1, False, start, span)
    elif shape == "bytes1desc":
        hostile = held_behind_a_hole(server, n, 1, SEGMENTS_1, True, start, span)
    elif shape == "quiet":
        # The clients go quiet in the first second; the base goes on for
        # three hold times.
        hostile = quiet_clients(server, n, start, SECOND)
        legit_span = 30 * SECOND
    elif shape == "late":
        hostile = late_copies(base, server, n, start, span)
    else:
        raise SystemExit("unknown shape " + shape)
    legit = stretched(base, start, legit_span)
    path = os.path.join(out_dir, shape + ".pcap")
    count = write_pcap(path, heapq.merge(legit, hostile, key=lambda f: f[0]))
    print("%s: %d packets, %d bytes" % (path, count, os.path.getsize(path)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--base", default=DEFAULT_BASE)
    p.add_argument("--connections", type=int, default=100)
    p.add_argument("--span", type=float, default=2.0, help="seconds of capture time the hostile clients take")
    p.add_argument("shapes", nargs="+")
    a = p.parse_args()
    os.makedirs(a.out, exist_ok=True)
    base = read_frames(a.base)
    for shape in a.shapes:
        make(shape, base, a.out, a.connections, int(a.span * SECOND))


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""What a capture shows of a lossy path, for the segments the server (on
PORT) sends and for those its clients send: the data segments that repeat
bytes already seen in their direction (retransmissions and duplicates), the
ones that arrive after a gap (something before them was lost or is late),
the late ones that fill a gap (and among the client's, those that begin a
request), the segments that carry a D-SACK (the receiver reporting a
duplicate), FIN segments with payload, data segments that come after their
direction's FIN with bytes before it (copies or retransmissions that reach
the capture after the close), and repeated SYNs (also after the other side's first data).

Usage: tcp_trace.py --port N CAPTURE...   (one JSON line per capture)
"""

import argparse
import json
import struct
import sys

LINK_ETHERNET, LINK_RAW, LINK_RAW_LINUX, LINK_SLL = 1, 101, 12, 113
FIN, SYN, RST = 0x01, 0x02, 0x04


def frames(path):
    """(link type, frame bytes) of a classic pcap file."""
    with open(path, "rb") as f:
        head = f.read(24)
        if len(head) < 24:
            return
        magic = struct.unpack("<I", head[:4])[0]
        endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
        link = struct.unpack(endian + "I", head[20:24])[0] & 0x0FFFFFFF
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                return
            caplen = struct.unpack(endian + "I", rec[8:12])[0]
            yield link, f.read(caplen)


def ip_offset(link, frame):
    if link == LINK_SLL and len(frame) >= 16 and frame[14:16] in (b"\x08\x00", b"\x86\xdd"):
        return 16
    if link == LINK_ETHERNET and len(frame) >= 14 and frame[12:14] in (b"\x08\x00", b"\x86\xdd"):
        return 14
    if link in (LINK_RAW, LINK_RAW_LINUX):
        return 0
    return None


def segments(path):
    """(source, destination, seq, ack, flags, payload length, TCP options) per TCP segment."""
    for link, frame in frames(path):
        off = ip_offset(link, frame)
        if off is None or len(frame) < off + 20:
            continue
        ver = frame[off] >> 4
        if ver == 4:
            ihl = (frame[off] & 15) * 4
            if frame[off + 9] != 6:
                continue
            total = struct.unpack(">H", frame[off + 2:off + 4])[0]
            src, dst = frame[off + 12:off + 16], frame[off + 16:off + 20]
            tcp, end = off + ihl, off + total
        elif ver == 6 and len(frame) >= off + 40:
            if frame[off + 6] != 6:
                continue
            src, dst = frame[off + 8:off + 24], frame[off + 24:off + 40]
            tcp, end = off + 40, off + 40 + struct.unpack(">H", frame[off + 4:off + 6])[0]
        else:
            continue
        if len(frame) < tcp + 20:
            continue
        sport, dport, seq, ack = struct.unpack(">HHII", frame[tcp:tcp + 12])
        hl = (frame[tcp + 12] >> 4) * 4
        flags = frame[tcp + 13]
        yield (src, sport), (dst, dport), seq, ack, flags, max(end - tcp - hl, 0), frame[tcp + 20:tcp + hl]


def sack_blocks(options):
    i = 0
    while i < len(options):
        kind = options[i]
        if kind == 0:
            return
        if kind == 1:
            i += 1
            continue
        if i + 1 >= len(options) or options[i + 1] < 2:
            return
        size = options[i + 1]
        if kind == 5:
            body = options[i + 2:i + size]
            for j in range(0, len(body) - 7, 8):
                yield struct.unpack(">II", body[j:j + 8])
        i += size


def before(a, b):
    """a precedes b in sequence space (modulo 2^32)."""
    return 0 < ((b - a) & 0xFFFFFFFF) < 0x80000000


class Direction:
    """The bytes seen of one direction, as offsets from its first sequence
    number (so a wrap of the sequence space changes nothing)."""

    def __init__(self, base):
        self.base = base
        self.seen = []  # sorted, disjoint [start, end) ranges
        self.high = 0

    def offset(self, seq):
        d = (seq - self.base) & 0xFFFFFFFF
        return d - (1 << 32) if d >= 1 << 31 else d

    def covered(self, a, b):
        return any(s <= a and b <= e for s, e in self.seen)

    def add(self, a, b):
        merged = []
        for s, e in self.seen:
            if e < a or b < s:
                merged.append((s, e))
            else:
                a, b = min(a, s), max(b, e)
        merged.append((a, b))
        self.seen = sorted(merged)
        self.high = max(self.high, b)


def trace(path, port):
    """{"client": counts, "server": counts}, by the sender of the segments:
    repeats (bytes all seen before), gaps (beyond a hole), late (filling a
    hole: reordered, or sent again after a loss), late_starts (of the
    client: a late segment that begins a request, right behind a response),
    dsacks, fin_with_data, after_fin (data before the direction's FIN,
    seen after it), syn_repeats (a SYN again with the same sequence number)
    and late_syns (of those, the ones after the other side sent data)."""
    dirs = {}
    fins = {}  # direction -> offset of its FIN
    starts = {}  # client direction -> offsets where a request may begin
    sides = {side: dict.fromkeys(("segments", "repeats", "gaps", "late", "late_starts", "dsacks", "fin_with_data",
                                     "after_fin", "syn_repeats", "late_syns"), 0)
             for side in ("client", "server")}
    for src, dst, seq, ack, flags, n, options in segments(path):
        if port not in (src[1], dst[1]):
            continue
        server = src[1] == port
        out = sides["server" if server else "client"]
        out["segments"] += 1
        d = (src, dst)
        if flags & SYN:
            if d in dirs and dirs[d].base == (seq + 1) & 0xFFFFFFFF:
                out["syn_repeats"] += 1
                if (dst, src) in dirs and dirs[(dst, src)].high > 0:
                    out["late_syns"] += 1
                continue
            dirs[d] = Direction((seq + 1) & 0xFFFFFFFF)
            fins.pop(d, None)
            continue
        if flags & FIN and n:
            out["fin_with_data"] += 1
        if flags & 0x10:
            blocks = list(sack_blocks(options))
            # RFC 2883: the first block reports a duplicate when it lies
            # below the cumulative acknowledgement or inside the second block.
            if blocks and (before(blocks[0][0], ack) or
                           (len(blocks) > 1 and not before(blocks[0][0], blocks[1][0]) and
                            not before(blocks[1][1], blocks[0][1]))):
                out["dsacks"] += 1
        if not n:
            if flags & FIN and d in dirs:
                fins.setdefault(d, dirs[d].offset(seq))
            continue
        if d not in dirs:  # picked up mid-stream
            dirs[d] = Direction(seq)
        t = dirs[d]
        a = t.offset(seq)
        b = a + n
        if d in fins and a < fins[d]:
            out["after_fin"] += 1
        if flags & FIN:
            fins.setdefault(d, b)
        if t.covered(a, b):
            out["repeats"] += 1
        elif a > t.high:
            out["gaps"] += 1
        elif a < t.high and not any(s < b and a < e for s, e in t.seen):
            out["late"] += 1
            if not server and a in starts.get(d, ()):
                out["late_starts"] += 1
        t.add(a, b)
        if server and (dst, src) in dirs:
            # A response: the client's next request begins behind what it sent so far.
            starts.setdefault((dst, src), set()).add(dirs[(dst, src)].high)
    return sides


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("captures", nargs="+")
    a = p.parse_args()
    for c in a.captures:
        print(json.dumps(dict(capture=c, **trace(c, a.port)), sort_keys=True))


if __name__ == "__main__":
    sys.exit(main())

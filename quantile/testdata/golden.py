#!/usr/bin/env python3
"""Writes golden.txt: traces of the targeted quantile stream, computed by a
literal, list-editing transcription of its steps (insert before a position,
remove a position), independent of the C++ code under test. The uncertainty
of an entry merged before an existing one is bounded by that entry's width
and uncertainty less one, as in the C++ code.

Each case: a name, the error bound, the targets, and a list of steps. A step
inserts values drawn from a 64-bit LCG (the test draws the same values), or
queries quantiles, or dumps the summary. Python floats are IEEE doubles, so
the answers are bit for bit those of the algorithm.

  python3 quantile/testdata/golden.py > quantile/testdata/golden.txt
"""
import math
import sys

MAXF = sys.float_info.max


class Ref:
    def __init__(self, targets, eps):
        self.targets, self.eps = targets, eps
        self.n, self.l, self.b, self.sorted = 0.0, [], [], True

    def f(self, r):
        m = MAXF
        for q in self.targets:
            v = 2 * self.eps * r / q if r >= q * self.n else 2 * self.eps * (self.n - r) / (1 - q)
            m = min(m, v)
        return m

    def insert(self, v, w=1.0, d=0.0):
        self.b.append([v, w, d])
        self.sorted = False
        if len(self.b) == 500:
            self.flush()
            self.compress()

    def flush(self):
        if not self.sorted:
            self.b.sort(key=lambda s: s[0])
            self.sorted = True
        r, i = 0.0, 0
        for e in self.b:
            while i < len(self.l) and not (self.l[i][0] > e[0]):
                r += self.l[i][1]
                i += 1
            if i >= len(self.l):
                self.l.append([e[0], e[1], 0.0])
            else:
                # Bounded by the entry it goes before: a value below that
                # entry cannot rank higher than the entry can.
                nx = self.l[i]
                d = min(math.floor(self.f(r)) - 1, nx[1] + nx[2] - 1)
                self.l.insert(i, [e[0], e[1], d])
            self.n += e[1]
            i += 1
        self.b = []

    def compress(self):
        if len(self.l) < 2:
            return
        xi = len(self.l) - 1
        x = list(self.l[xi])
        r = self.n - 1 - x[1]
        for i in range(len(self.l) - 2, -1, -1):
            c = list(self.l[i])
            if c[1] + x[1] + x[2] <= self.f(r):
                x[1] += c[1]
                self.l[xi] = list(x)
                del self.l[i]
                xi -= 1
            else:
                x, xi = c, i
            r -= c[1]

    def query(self, q):
        if self.l:
            self.flush()
            t = math.ceil(q * self.n)
            t += math.ceil(self.f(t) / 2)
            p, r = self.l[0], 0.0
            for c in self.l[1:]:
                if r + c[1] + c[2] > t:
                    return p[0]
                r += p[1]
                p = c
            return p[0]
        if not self.b:
            return 0.0
        k = int(len(self.b) * q)
        if k > 0:
            k -= 1
        if not self.sorted:
            self.b.sort(key=lambda s: s[0])
            self.sorted = True
        return self.b[k][0]


class Lcg:
    def __init__(self, seed):
        self.x = seed

    def next(self, span, base):
        self.x = (self.x * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        return float((self.x >> 33) % span + base)


CASES = [
    # name, eps, targets, seed, span, base, steps
    ("latencies_p99", 0.01, [0.99], 1, 5_000_000, 20_000,
     [("ins", 499), ("q", [0.5, 0.99]), ("ins", 1), ("dump",), ("q", [0.5, 0.9, 0.99]),
      ("ins", 734), ("q", [0.99]), ("ins", 1766), ("dump",), ("q", [0.01, 0.5, 0.99, 1.0])]),
    ("totals_eps_0001", 0.001, [0.99], 7, 1_000_000, 1,
     [("ins", 1500), ("dump",), ("q", [0.5, 0.99]), ("ins", 250), ("q", [0.99]), ("dump",)]),
    ("few_distinct_values", 0.01, [0.99], 3, 4, 100,
     [("ins", 1000), ("dump",), ("q", [0.25, 0.5, 0.99]), ("ins", 10), ("q", [0.99]), ("dump",)]),
    ("three_targets", 0.01, [0.5, 0.9, 0.99], 11, 100_000, 0,
     [("ins", 2000), ("dump",), ("q", [0.5, 0.9, 0.99])]),
    ("query_between_batches", 0.01, [0.99], 5, 1_000_000, 0,
     [("ins", 600), ("q", [0.99]), ("ins", 20), ("q", [0.99]), ("ins", 380), ("dump",), ("q", [0.99])]),
]


def fmt(v):
    return repr(float(v))


def main():
    out = sys.stdout
    for name, eps, targets, seed, span, base, steps in CASES:
        ref, lcg = Ref(targets, eps), Lcg(seed)
        out.write(f"case {name} {fmt(eps)} {' '.join(map(fmt, targets))}\n")
        out.write(f"lcg {seed} {span} {base}\n")
        for st in steps:
            if st[0] == "ins":
                for _ in range(st[1]):
                    ref.insert(lcg.next(span, base))
                out.write(f"ins {st[1]}\n")
            elif st[0] == "q":
                for q in st[1]:
                    out.write(f"q {fmt(q)} {fmt(ref.query(q))}\n")
            else:
                out.write(f"dump {len(ref.l)} {fmt(ref.n)} {len(ref.b)}\n")
                for v, w, d in ref.l:
                    out.write(f"s {fmt(v)} {fmt(w)} {fmt(d)}\n")
        out.write("end\n")


main()

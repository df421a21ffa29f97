#!/usr/bin/env python3
"""Writes zq-digest input lines (JSON, one per line) for scripts/digest-outputs.

Every text is digested under several settings and flag words:
- seeded random texts built from SQL pieces that reach the digester's rules
  (literals of every kind, comments, collapse prefixes, hex and digit runs
  in names, NULL/TRUE/FALSE, lists, sub-queries, several statements, bytes
  above 126);
- every input of the digest fuzz corpus, as bytes;
- the statement texts of the events given on standard input (zq-replay's
  JSON lines), when any.
The same arguments give the same lines, so two trees can be compared.
"""
import glob
import json
import random
import sys

PIECES = [
    "SELECT", "select", "FROM", "sbtest7", "tmp_x1", "temp_", "i_tmp_ab", "TMP_9", "Xy", "x'0A'", "b'01'",
    "n'ab'", "_utf8'q'", "0x1f", "0b101", "12", "3.5e-2", ".5", "-7", "+8", "'it''s'", "\"dq\"", "`bq`", "(",
    ")", ",", ";", "=", "<=", "!=", "NULL", "null", "TRUE", "false", "is not null", "/* a=b c=d */",
    "/*!40101 SET NAMES utf8 */", "-- c\n", "#h\n", "  ", "\t", "\n", "abc_", "_deadbeef1", "a1b2c3", "ff00",
    "table1", "id", "IN (1,2,3)", "VALUES (1,'a'),(2,'b')", "WHERE", "password", "e", "E5", "1e", "x", "_",
    "$v", "ORDER BY c", "LIMIT 10", "(select 1)", "\u00e9", "\x7f", "CASE WHEN 1 THEN 2 END",
    "UPDATE t SET a=1", "INSERT INTO t (a,b)",
]
SETTINGS = [
    None,
    {"pfx_collapse": ["temp_", "tmp_", "i_tmp_"]},
    {"pfx_collapse": ["tmp_", "X"]},
    {"pfx_collapse": ["t"], "max_digest_length": 20},
    {"max_digest_length": 9},
    {"stopwords": ["from", "limit"]},
    {"protect_regexp": "*"},
    {"pfx_collapse": ["temp_", "tmp_", "i_tmp_"], "triggers": {"flags": "0x100000", "texts": [" from "]}},
]
# none, ANSI quotes, spare hex, column stripping, multi-statement cut,
# table/where/case collapsing, ANSI quotes with spare hex
FLAGS = ["0x0", "0x10", "0x10000", "0x2a0", "0x40000", "0x1500000", "0x10010"]


def main():
    count, corpus = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(46)
    out = sys.stdout

    def emit(text):
        for s in SETTINGS:
            for f in rng.sample(FLAGS, 3):
                line = {"text": text, "flags": f}
                if s is not None:
                    line["settings"] = s
                out.write(json.dumps(line) + "\n")

    for _ in range(count):
        emit("".join(rng.choice(PIECES) + rng.choice([" ", "", " ", "  ", "\n"])
                     for _ in range(rng.randint(0, 14))))
    for path in sorted(glob.glob(corpus + "/*")):
        with open(path, "rb") as f:
            emit(f.read().decode("latin-1"))
    if not sys.stdin.isatty():
        for line in sys.stdin:
            try:
                text = json.loads(line).get("text")
            except ValueError:
                continue
            if text:
                emit(text)


main()

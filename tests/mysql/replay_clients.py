#!/usr/bin/python3
"""Captures of client libraries that frame the protocol on their own,
replayed against the server's general log.

The captures in tests/fixtures/mysql-clients (recorded by
tests/mariadb/capture_clients.py: Node.js mysql2, PHP mysqli and PDO,
go-sql-driver/mysql, MariaDB Connector/J, plain and compressed, and the Go
driver's own test suite, kept xz-compressed) are replayed with zq-replay,
and for every TCP session of the general log the events must be exactly
its entries, in order (logins, changes of database and of user, queries,
prepares, executes, long data, closes, quits):

- query and prepare texts as logged (a statement over the stream limit as
  one event with its text cut and flagged, or withheld with a reason);
- execute texts rebuilt from the parameters as logged, literal by literal,
  where the only differences allowed are the renderings the decoder makes
  on purpose (texts in double quotes, binary values in hexadecimal, floats
  in their shortest form, DECIMAL values quoted, dates without the
  server's DATE/TIMESTAMP prefix and a DATE at the width of its value);
  they are counted and printed;
- the user and database of every event as the log's logins, Init DB, USE
  and Change user entries make them.

The small captures also have golden event lists (NAME.events.jsonl, made
with --update after review), as in replay_golden.py.

Usage: replay_clients.py --replay PATH/zq-replay [--update] [NAME...]
"""

import argparse
import collections
import json
import lzma
import math
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import replay_golden as rg  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(HERE), "fixtures", "mysql-clients")
# Captures too large for a golden list: compared with their log only.
NO_GOLDEN = {"go_suite"}

NUMBER = re.compile(r"-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?")
HEX = re.compile(r"0x([0-9a-fA-F]*)")
OURS_ESCAPES = {"b": b"\b", "t": b"\t", "n": b"\n", "r": b"\r", "0": b"\0"}
SERVER_ESCAPES = {"0": b"\0", "n": b"\n", "r": b"\r", "Z": b"\x1a", "b": b"\b", "t": b"\t"}


def unquote(text, i, quote, escapes):
    """The bytes of the quoted literal whose opening quote is at i, and the
    index behind its closing quote."""
    out = bytearray()
    i += 1
    while i < len(text):
        c = text[i]
        if c == "\\" and escapes is not None and i + 1 < len(text):
            n = text[i + 1]
            out += escapes.get(n, n.encode("utf-8", "surrogateescape"))
            i += 2
        elif c == quote:
            if i + 1 < len(text) and text[i + 1] == quote:  # a doubled quote
                out += quote.encode()
                i += 2
                continue
            return bytes(out), i + 1
        else:
            out += c.encode("utf-8", "surrogateescape")
            i += 1
    raise ValueError("unterminated literal")


def tokens(text, server, backslashes=True):
    """Literals and the SQL between them: ("sql", text), ("str", bytes,
    tag), ("num", text), ("hex", bytes), ("null",). Without `backslashes`
    (a session in NO_BACKSLASH_ESCAPES mode) the server's texts hold
    backslashes as they are."""
    out, sql, i = [], [], 0
    quote, escapes = ("'", SERVER_ESCAPES if backslashes else None) if server else ('"', OURS_ESCAPES)
    while i < len(text):
        prev = text[i - 1] if i else " "
        word = not (prev.isalnum() or prev in "_.")
        tag = None
        if server and word:
            m = re.match(r"(DATE|TIMESTAMP|TIME)'", text[i:])
            if m:
                tag = m.group(1)
                i += len(tag)
        if text[i] == quote:
            if sql:
                out.append(("sql", "".join(sql)))
                sql = []
            value, i = unquote(text, i, quote, escapes)
            out.append(("str", value, tag))
            continue
        m = HEX.match(text, i) if word and not server else None
        if m is None and word:
            m2 = NUMBER.match(text, i)
            if m2 and not (m2.end() < len(text) and (text[m2.end()].isalnum() or text[m2.end()] == "_")):
                if sql:
                    out.append(("sql", "".join(sql)))
                    sql = []
                out.append(("num", m2.group(0)))
                i = m2.end()
                continue
        if m is not None:
            if sql:
                out.append(("sql", "".join(sql)))
                sql = []
            out.append(("hex", bytes.fromhex(m.group(1))))
            i = m.end()
            continue
        if word and text.startswith("NULL", i):
            if sql:
                out.append(("sql", "".join(sql)))
                sql = []
            out.append(("null",))
            i += 4
            continue
        sql.append(text[i])
        i += 1
    if sql:
        out.append(("sql", "".join(sql)))
    return out


def as_number(tok):
    try:
        if tok[0] == "num":
            return float(tok[1])
        if tok[0] == "str" and NUMBER.fullmatch(tok[1].decode("latin-1")):
            return float(tok[1].decode("latin-1"))
    except ValueError:
        pass
    return None


def literal_difference(ours, theirs):
    """None when the literals are the same value; else the name of the
    rendering difference the decoder makes on purpose, or "mismatch"."""
    if ours[0] == "null" or theirs[0] == "null":
        return None if ours[0] == theirs[0] else "mismatch"
    if ours[0] == "str" and theirs[0] == "str":
        if ours[1] == theirs[1]:
            return "date without its DATE/TIMESTAMP prefix" if theirs[2] else "text in double quotes"
        if theirs[2] == "DATE" and ours[1] == theirs[1] + b" 00:00:00":
            return "DATE at DATETIME width"
    if ours[0] == "hex" and theirs[0] == "str" and ours[1] == theirs[1]:
        return "binary value in hexadecimal"
    a, b = as_number(ours), as_number(theirs)
    if a is not None and b is not None and math.isclose(a, b, rel_tol=1e-6, abs_tol=0):
        if ours[0] == "num" and theirs[0] == "num":
            return None if ours[1] == theirs[1] else "float in its shortest form"
        return "number quoted or unquoted (DECIMAL, or a text the client bound)"
    return "mismatch"


def compare_execute(ours, theirs, differences, backslashes=True):
    """Whether a rebuilt execute text says what the logged one says."""
    try:
        a, b = tokens(ours, False), tokens(theirs, True, backslashes)
    except ValueError:
        return False
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if x[0] == "sql" or y[0] == "sql":
            if x != y:
                return False
            continue
        d = literal_difference(x, y)
        if d == "mismatch":
            return False
        if d:
            differences[d] += 1
    return True


def logged_identity(text):
    """(user, database) of a Connect or Change user entry."""
    user = text.split("@", 1)[0]
    m = re.search(r" on (\S*) using", text)
    db = m.group(1) if m and m.group(1) else "null_database"
    return user, db


USE = re.compile(r"^\s*use\s+`?([^`;\s]+)`?\s*;?\s*$", re.I)
# Verbs of four letters or fewer that the decoder analyses; statements of
# other short verbs, of two characters or fewer, or of comments only, it
# drops by design.
SHORT_VERBS = {"do", "xa", "set", "use", "call", "desc", "drop", "help", "kill", "load", "lock", "show", "stop", "with"}


def general_log(path):
    """As replay_golden.general_log, but byte for byte: binary values and
    carriage returns in logged texts stay as they are."""
    sessions = {}
    last = None
    with open(path, "rb") as f:
        lines = f.read().decode("utf-8", "surrogateescape").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if True:
        for line in lines:
            m = rg.LOG_LINE.match(line)
            if m:
                last = sessions.setdefault(int(m.group(1)), [])
                last.append([m.group(2), m.group(3)])
            elif last:
                last[-1][1] += "\n" + line
    return {k: [tuple(e) for e in v] for k, v in sessions.items()}


def dropped_by_design(text):
    t = re.sub(r"/\*.*?\*/|--[^\n]*|#[^\n]*", " ", text, flags=re.S).strip()
    if len(text.encode("utf-8", "surrogateescape")) <= 2 or not t:
        return True
    m = re.match(r"[A-Za-z]+", t)
    return bool(m) and len(m.group(0)) <= 4 and m.group(0).lower() not in SHORT_VERBS


def trimmed(text):
    """A statement as the server logs it: without blanks around it and
    without a closing ";"."""
    t = text.strip()
    while t.endswith(";"):
        t = t[:-1].rstrip()
    return t


def check_session(name, sid, entries, events, counts, differences):
    problems = []
    first = entries[0][1]
    if "TCP/IP" not in first:
        return problems  # a unix-socket session: not captured
    got = [e for e in events if e["digest"] not in rg.UNLOGGED]
    if "SSL/TLS" in first:
        return ["%s session %d is encrypted but gave %d events" % (name, sid, len(got))] if got else []
    refused = len(entries) > 1 and entries[1][0] == "Connect" and entries[1][1].startswith("Access denied")
    want = []
    for kind, text in entries:
        if kind == "Connect" and text.startswith("Access denied"):
            continue
        want.append((kind, text))
    user, db = logged_identity(first)
    backslashes = True
    i = 0
    for kind, text in want:
        # Failed prepares are not logged.
        while (i < len(got) and got[i]["action"] == "prepare" and got[i]["error"] and
               not (kind == "Prepare" and trimmed(got[i]["text"]) == text)):
            i += 1
        if kind == "Query" and dropped_by_design(text) and (i >= len(got) or trimmed(got[i]["text"]) != text):
            differences["statement dropped by the short-statement rules"] += 1
            continue
        if i >= len(got):
            problems.append("%s session %d: no event for %s %r" % (name, sid, kind, text[:100]))
            break
        ev = got[i]
        i += 1
        where = "%s session %d %s %r" % (name, sid, kind, text[:80])
        new_user, new_db = user, db
        expect_user, expect_db = user, db
        if kind == "Connect":
            want_entry = ("login", "LOGIN user=" + user + ("" if db == "null_database" else " db=" + db))
            if refused:
                expect_user, expect_db = "unknown_user", "null_database"
        elif kind == "Init DB":
            want_entry = ("login", "LOGIN user=" + user + " db=" + text)
            if not ev["error"]:
                new_db = expect_db = text
        elif kind == "Change user":
            want_entry = ("protocol com_change_user", None)
            if not ev["error"]:
                new_user, new_db = logged_identity(text)
        elif kind == "Query":
            want_entry = ("query", text)
            if re.search(r"sql_mode\s*=.*NO_BACKSLASH_ESCAPES", text, re.I):
                backslashes = False
            m = USE.match(text)
            if m and not ev["error"]:
                new_db = expect_db = m.group(1)
        elif kind == "Prepare":
            want_entry = ("prepare", text)
        elif kind == "Execute":
            want_entry = ("execute", None)
        elif kind == "Close stmt":
            want_entry = ("close", None)
        elif kind in rg.LOGGED_AS:
            want_entry = (rg.LOGGED_AS[kind], None)
        else:
            want_entry = ("protocol com_" + kind.lower().replace(" ", "_"), None)
        have = rg.event_entry(ev)
        if have[0] != want_entry[0]:
            problems.append("%s: event %r" % (where, have))
            break
        if (want_entry[1] is not None and have[1] != want_entry[1] and trimmed(have[1] or "") != want_entry[1] and
                not rg.cut_short(want_entry[1], (0, 0, ev))):
            problems.append("%s: text %r" % (where, (have[1] or "")[:200]))
        if kind == "Execute":
            if ev["text"]:
                if not compare_execute(ev["text"], text, differences, backslashes):
                    problems.append("%s: rebuilt as %r" % (where, ev["text"][:300]))
            elif ev["text_empty_reason"]:
                differences["execute text withheld (%s)" % ev["text_empty_reason"]] += 1
            else:
                differences["execute text not rebuilt (a TIME or other unrendered parameter)"] += 1
        if (ev["user"], ev["db"]) != (expect_user, expect_db):
            problems.append("%s: identity %s/%s, want %s/%s" % (where, ev["user"], ev["db"], expect_user, expect_db))
        counts[kind] += 1
        user, db = new_user, new_db
    while i < len(got) and got[i]["action"] == "prepare" and got[i]["error"]:
        i += 1
    if i < len(got):
        problems.append("%s session %d: %d events behind the log's entries, first %r"
                        % (name, sid, len(got) - i, rg.event_entry(got[i])))
    return problems


def check_against_log(name, events, log_path, counts, differences):
    sessions = general_log(log_path)
    by_conn = collections.defaultdict(list)
    for ev in events:
        by_conn[ev["conn_id"]].append(ev)
    problems = []
    for sid, entries in sorted(sessions.items()):
        if entries and entries[0][0] == "Connect":
            problems += check_session(name, sid, entries, by_conn.pop(str(sid), []), counts, differences)
    for conn, evs in by_conn.items():
        if evs:
            problems.append("%s: %d events of connection %s, which the log does not have" % (name, len(evs), conn))
    return problems


def unpacked(name, tmp):
    """The capture and log of NAME, decompressed into tmp when kept as .xz."""
    paths = []
    for f in (name + ".pcap", name + ".general.log"):
        path = os.path.join(FIXTURES, f)
        if not os.path.exists(path) and os.path.exists(path + ".xz"):
            with lzma.open(path + ".xz") as src, open(os.path.join(tmp, f), "wb") as dst:
                shutil.copyfileobj(src, dst, 1 << 20)
            path = os.path.join(tmp, f)
        paths.append(path)
    return paths


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--replay", required=True)
    p.add_argument("--update", action="store_true")
    p.add_argument("names", nargs="*")
    args = p.parse_args()
    names = args.names or sorted({f.split(".")[0] for f in os.listdir(FIXTURES) if ".pcap" in f})
    problems = []
    counts = collections.Counter()
    differences = collections.Counter()
    with tempfile.TemporaryDirectory(prefix="zq-clients-") as tmp:
        files = {n: unpacked(n, tmp) for n in names}
        pcaps = [files[n][0] for n in names]
        replayed = rg.run_replays(args.replay, pcaps)
        for name in names:
            pcap, log = files[name]
            events = replayed[pcap]
            if name not in NO_GOLDEN:
                golden = os.path.join(FIXTURES, name + ".events.jsonl")
                if args.update:
                    with open(golden, "w") as f:
                        for ev in events:
                            f.write(json.dumps(ev, ensure_ascii=False) + "\n")
                elif not os.path.exists(golden):
                    problems.append("%s: no golden list (run with --update)" % name)
                else:
                    with open(golden) as f:
                        want = [json.loads(l) for l in f]
                    if want != events:
                        problems.append("%s: the events differ from the golden list %s" % (name, golden))
            before = sum(counts.values())
            problems += check_against_log(name, events, log, counts, differences)
            print("%-24s %6d events, %6d log entries matched" % (name, len(events), sum(counts.values()) - before))
    print("entries matched:", ", ".join("%s %d" % kv for kv in sorted(counts.items())))
    for d, n in sorted(differences.items()):
        print("rendering difference: %s: %d" % (d, n))
    for pr in problems:
        print("FAIL:", pr, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

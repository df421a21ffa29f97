#!/usr/bin/python3
"""Records real MariaDB client sessions as capture files.

Starts a private MariaDB server (temporary datadir, private socket, TLS
certificate made with the openssl CLI, general log on) inside a network
namespace of its own, drives real clients against it over TCP while tcpdump
records the traffic, and writes for each scenario

    NAME.pcap         the capture (link type of the scenario)
    NAME.general.log  the server's general log lines written during it

The general log is the ground truth the decoder tests compare against.

Scenarios with an impairment run their clients in a second namespace behind
the impairment relay (tests/impair/relay.py): real drops, duplicates,
reordering and delay, both directions, at an Ethernet MTU. Their captures
are taken on the server's side, where the agent would be, and must show
TCP retransmissions (tests/impair/tcp_trace.py); the committed ones go to
tests/fixtures/mysql-impaired.

Usage (as root):
    tests/mariadb/capture.py [--out DIR] [--only a,b,...] [--impair-seed N]

Runs as root; the server runs with --user=root.  Everything happens in a
network namespace made by unshare, so the fixed port cannot clash with
anything on the host and no traffic leaves it.  Loopback there has an
Ethernet-sized MTU so that larger results span many segments, as they do on
real networks.  Every wait is bounded.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PORT = 3306
USER = "zq"
PASSWORD = "zq-capture"  # a throw-away account of a throw-away server
MTU = 1500
PROBE_PORT = 9  # nothing listens there
FIXTURES = os.path.join(REPO, "tests", "fixtures", "mysql")
IMPAIRED_FIXTURES = os.path.join(REPO, "tests", "fixtures", "mysql-impaired")
sys.path.insert(0, os.path.join(REPO, "tests", "impair"))
import relay  # noqa: E402
import tcp_trace  # noqa: E402

# The server's address on the relay's server-side device, and a snapshot
# length that holds every packet of its MTU (and the cooked header).
IMPAIRED_SERVER = "10.30.0.1"
IMPAIRED_SNAPLEN = MTU + 256
# The loss, duplication and reordering of the path users reported trouble on.
LOSSY = {"drop": 0.03, "dup": 0.02, "reorder": 0.10}
# Further throw-away accounts: one logging in through ed25519, one to
# change to with COM_CHANGE_USER.
ED_USER, ED_PASSWORD = "zqed", "zq-ed25519"
USER2, PASSWORD2 = "zq2", "zq-second"


def log(*a):
    print("capture:", *a, file=sys.stderr, flush=True)


def run(cmd, timeout=60, check=True, **kw):
    return subprocess.run(cmd, timeout=timeout, check=check, **kw)


def scratch_dir(need=1 << 30):
    """A directory for a throw-away server's files: /dev/shm when it is a
    memory file system with room to spare (installing a data directory
    syncs its files some thousand times, which costs seconds on a disk),
    else the usual temporary directory (None)."""
    try:
        st = os.statvfs("/dev/shm")
        if os.access("/dev/shm", os.W_OK) and st.f_bavail * st.f_frsize >= need:
            return "/dev/shm"
    except OSError:
        pass
    return None


class Server:
    """A private mariadbd in a temporary directory, stopped by its pid."""

    def __init__(self, root):
        self.root = root
        self.data = os.path.join(root, "data")
        self.sock = os.path.join(root, "mysqld.sock")
        self.general = os.path.join(root, "general.log")
        self.errlog = os.path.join(root, "error.log")
        self.proc = None

    def make_cert(self):
        self.key = os.path.join(self.root, "key.pem")
        self.cert = os.path.join(self.root, "cert.pem")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
             "-keyout", self.key, "-out", self.cert, "-days", "2",
             "-subj", "/CN=localhost"], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)

    def start(self):
        self.make_cert()
        os.makedirs(self.data)
        # A temporary directory of its own: servers installed side by side
        # in the shared /tmp collide on the names of their temporary tables
        # ("Unknown table 'mysql.tmp_user_sys'").
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.tmp)
        # Its output only matters when it fails: then it is the only clue.
        r = run(["mariadb-install-db", "--no-defaults", "--user=root",
                 "--datadir=" + self.data, "--tmpdir=" + self.tmp,
                 "--auth-root-authentication-method=socket",
                 "--skip-test-db"], timeout=120, check=False, stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, text=True, errors="replace")
        if r.returncode != 0:
            raise SystemExit("mariadb-install-db ended with status %d:\n%s" % (
                r.returncode, "\n".join(r.stdout.splitlines()[:40])))
        # Listening on every address of the private namespace: lo, and the
        # impairment relay's device while an impaired scenario runs.
        self.proc = subprocess.Popen(
            ["mariadbd", "--no-defaults", "--user=root",
             "--datadir=" + self.data, "--tmpdir=" + self.tmp, "--socket=" + self.sock,
             "--port=%d" % PORT, "--bind-address=0.0.0.0",
             "--skip-name-resolve", "--general-log=1",
             "--general-log-file=" + self.general,
             "--log-error=" + self.errlog,
             "--pid-file=" + os.path.join(self.root, "mysqld.pid"),
             "--ssl-cert=" + self.cert, "--ssl-key=" + self.key,
             "--innodb-buffer-pool-size=64M", "--local-infile=1",
             "--progress-report-time=1", "--max-allowed-packet=64M"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit("mariadbd ended early; see " + self.errlog)
            r = subprocess.run(["mariadb-admin", "--no-defaults", "-uroot",
                                "--socket=" + self.sock, "ping"],
                               stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=10)
            if r.returncode == 0:
                return
            time.sleep(0.2)
        raise SystemExit("mariadbd did not come up")

    def admin_sql(self, sql):
        """Runs set-up SQL over the private socket (never captured)."""
        run(["mariadb", "--no-defaults", "-uroot", "--socket=" + self.sock],
            input=sql.encode(), timeout=300)

    def log_size(self):
        try:
            return os.path.getsize(self.general)
        except OSError:
            return 0

    def log_since(self, offset):
        with open(self.general, "rb") as f:
            f.seek(offset)
            return f.read()

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)


SETUP_SQL = """
CREATE DATABASE zq;
CREATE USER '%(user)s'@'%%' IDENTIFIED BY '%(pw)s';
GRANT ALL ON *.* TO '%(user)s'@'%%';
USE zq;
CREATE TABLE t1 (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40));
INSERT INTO t1 (name) VALUES ('alpha'), ('beta'), ('gamma'), ('delta'),
  ('epsilon'), ('zeta'), ('eta'), ('theta');
CREATE TABLE t2 (a INT, b VARCHAR(20));
CREATE TABLE blobs (id INT PRIMARY KEY, v LONGBLOB);
CREATE TABLE big (id INT PRIMARY KEY, pad CHAR(200));
INSERT INTO big SELECT seq, MD5(seq) FROM seq_1_to_400;
CREATE TABLE huge (id INT PRIMARY KEY, pad CHAR(250), v INT);
INSERT INTO huge SELECT seq, MD5(seq), seq FROM seq_1_to_300000;
CREATE TABLE ptypes (t TINYINT, tu TINYINT UNSIGNED, s SMALLINT, m MEDIUMINT, i INT,
  iu INT UNSIGNED, b BIGINT, bu BIGINT UNSIGNED, f FLOAT, d DOUBLE, dc DECIMAL(10,3),
  vs VARCHAR(40), bl BLOB, dt DATE, dtm DATETIME(6), n INT);
INSTALL SONAME 'auth_ed25519';
CREATE USER '%(eduser)s'@'%%' IDENTIFIED VIA ed25519 USING PASSWORD('%(edpw)s');
GRANT ALL ON *.* TO '%(eduser)s'@'%%';
CREATE USER '%(user2)s'@'%%' IDENTIFIED BY '%(pw2)s';
GRANT ALL ON *.* TO '%(user2)s'@'%%';
DELIMITER //
CREATE PROCEDURE two_results()
BEGIN
  SELECT id, name FROM t1 WHERE id <= 2;
  SELECT COUNT(*) FROM t1;
END//
DELIMITER ;
""" % {"user": USER, "pw": PASSWORD, "eduser": ED_USER, "edpw": ED_PASSWORD,
     "user2": USER2, "pw2": PASSWORD2}

TYPICAL_SQL = """\
SELECT 1;
SELECT id, name FROM t1 WHERE id < 5;
INSERT INTO t1 (name) VALUES ('iota');
UPDATE t1 SET name = 'kappa' WHERE name = 'iota';
SELECT COUNT(*) FROM t1 WHERE name LIKE 'k%';
DELETE FROM t1 WHERE name = 'kappa';
SHOW TABLES;
SELECT * FROM no_such_table;
SELECT name FROM t1 ORDER BY id DESC LIMIT 3;
"""


# Statements with query-comment tags (one named uuid, which the agent
# drops by default) on temporary tables named by the agent's default
# collapsed prefixes, then a quick run of short tagged queries, a few of
# them within the same third of a millisecond: the metrics replay's
# latency quantiles and tag metrics are checked on it. The client keeps
# the comments (--comments).
TAGGED_SQL = """\
CREATE TEMPORARY TABLE tmp_orders (id INT PRIMARY KEY, total INT);
INSERT INTO tmp_orders VALUES (1, 10), (2, 20);
SELECT /* app=billing route=checkout */ total FROM tmp_orders WHERE id = 1;
SELECT /* app=billing route=refund */ total FROM tmp_orders WHERE id = 2;
CREATE TEMPORARY TABLE temp_carts (id INT);
SELECT /* app=shop uuid=6f1c2d */ COUNT(*) FROM temp_carts;
CREATE TEMPORARY TABLE i_tmp_lines (id INT);
SELECT id FROM i_tmp_lines WHERE id > 3;
""" + "".join("SELECT /* app=loop step=s%d */ name FROM t1 WHERE id = %d;\n" % (i % 4, i % 8 + 1)
              for i in range(200))


def cli(*extra, sql=None, compress=False, ssl=False, db="zq", user=USER, password=PASSWORD,
        host="127.0.0.1"):
    cmd = ["mariadb", "--no-defaults", "-h" + host, "-P%d" % PORT,
           "--protocol=tcp", "-u" + user, "-p" + password, "--force"]
    cmd.append("--ssl" if ssl else "--skip-ssl")
    if compress:
        cmd.append("--compress")
    cmd += list(extra)
    if db:
        cmd.append(db)
    return {"cmd": cmd, "input": sql}


# A statement and a result row of 17 MiB: payloads the client splits into
# pieces of 16 MiB - 1 bytes. The row's first value is the long one, so
# the row starts with the 0xFE of its length; the division by zero puts a
# warning into the EOF behind the rows.
HUGE = 17 << 20
HUGE_SQL = ("INSERT INTO blobs VALUES (1, '" + "x" * HUGE + "');\n"
            "SELECT v, id, 1/0 FROM blobs WHERE id = 1;\nSELECT 1;\n")


def admin(*commands):
    return {"cmd": ["mariadb-admin", "--no-defaults", "-h127.0.0.1",
                    "-P%d" % PORT, "--protocol=tcp", "-u" + USER,
                    "-p" + PASSWORD, "--skip-ssl"] + list(commands)}


PYMYSQL_SESSION = """
import pymysql
from pymysql.constants import CLIENT
c = pymysql.connect(host="127.0.0.1", port=%(port)d, user="%(user)s",
                    password="%(pw)s", database="zq",
                    client_flag=CLIENT.MULTI_STATEMENTS)
cur = c.cursor()
cur.execute("SELECT id, name FROM t1 WHERE id = %%s", (3,))
cur.fetchall()
cur.executemany("INSERT INTO t2 (a, b) VALUES (%%s, %%s)", [(1, "x"), (2, "y")])
c.commit()
c.ping(reconnect=False)
c.select_db("mysql")
cur.execute("SELECT 2; SELECT 3")
while cur.nextset():
    pass
try:
    cur.execute("SELEC oops")
except pymysql.MySQLError:
    pass
cur.execute("SELECT SLEEP(0.05)")
c.close()
""" % {"port": PORT, "user": USER, "pw": PASSWORD}

# Short sessions behind pymysql logins that send their last statement
# right before they close, as scripts and pooled clients that never wait
# for a goodbye do: with COM_QUIT behind it in the same write and the
# socket closed at once, the answer unread (what arrives after the close
# is refused with a reset); with the write side shut right behind it, the
# answer read to the end; and closed at once without COM_QUIT. The server
# answers every statement before it sees the end (the general log has
# them all); on a lossy path the statement, its copies or the FIN come
# again after the FIN.
CLOSING_SESSION = """
import socket, struct, sys, time
import pymysql
host = sys.argv[1]

def pkt(payload, seq=0):
    return struct.pack("<I", len(payload))[:3] + bytes([seq]) + payload

for i in range(%(sessions)d):
    c = pymysql.connect(host=host, port=%(port)d, user="%(user)s", password="%(pw)s", database="zq")
    s = c._sock
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    cur = c.cursor()
    cur.execute("SELECT name FROM t1 WHERE id = %%s", (i %% 5 + 1,))
    cur.fetchall()
    last = pkt(b"\\x03" + ("UPDATE t1 SET name = name WHERE id = %%d" %% (i %% 5 + 1)).encode())
    if i %% 3 == 0:
        s.sendall(last + pkt(b"\\x01"))
        s.close()
    elif i %% 3 == 1:
        s.sendall(last)
        s.shutdown(socket.SHUT_WR)
        s.settimeout(5)
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass
        s.close()
    else:
        s.sendall(last)
        s.close()
    time.sleep(0.02)
""" % {"port": PORT, "user": USER, "pw": PASSWORD, "sessions": 36}

# Requests a client writes at once, sent as raw protocol behind a pymysql
# login: several COM_QUERY packets in one segment, MariaDB's direct execute
# (COM_STMT_PREPARE and COM_STMT_EXECUTE of statement id -1 in one
# segment), and a second query in its own segment before the first one's
# response.
PIPELINE_SESSION = """
import socket, struct, time
import pymysql
c = pymysql.connect(host="127.0.0.1", port=%(port)d, user="%(user)s",
                    password="%(pw)s", database="zq")
s = c._sock
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

def pkt(payload, seq=0):
    return struct.pack("<I", len(payload))[:3] + bytes([seq]) + payload

def drain(quiet=0.3, bound=5.0):
    end = time.time() + bound
    s.settimeout(quiet)
    while time.time() < end:
        try:
            if not s.recv(65536):
                break
        except socket.timeout:
            break

def query(sql):
    return pkt(b"\\x03" + sql.encode())

def execute(stmt, types, values):
    body = b"\\x17" + struct.pack("<IBI", stmt, 0, 1)
    if types:
        body += b"\\x00" + b"\\x01" + types + values
    return pkt(body)

s.sendall(query("SELECT 1") + query("SELECT name FROM t1 WHERE id = 2") +
          query("SELECT * FROM no_such_table"))
drain()
s.sendall(pkt(b"\\x16SELECT ? + 1") + execute(0xFFFFFFFF, b"\\x03\\x00", struct.pack("<i", 41)))
drain()
s.sendall(query("SELECT SLEEP(0.3)"))
time.sleep(0.05)
s.sendall(query("SELECT 2"))
drain(quiet=0.6)
s.sendall(query("SELECT DATABASE()"))
drain()
s.sendall(pkt(b"\\x01"))
s.close()
""" % {"port": PORT, "user": USER, "pw": PASSWORD}

# Long data and its execute written at once (one segment), as raw
# protocol behind a pymysql login.
LONG_DATA_SESSION = """
import socket, struct, time
import pymysql
c = pymysql.connect(host="127.0.0.1", port=%(port)d, user="%(user)s",
                    password="%(pw)s", database="zq")
s = c._sock
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

def pkt(payload, seq=0):
    return struct.pack("<I", len(payload))[:3] + bytes([seq]) + payload

def recv_some(quiet=0.3, bound=5.0):
    out = b""
    end = time.time() + bound
    s.settimeout(quiet)
    while time.time() < end:
        try:
            b = s.recv(65536)
        except socket.timeout:
            break
        if not b:
            break
        out += b
    return out

s.sendall(pkt(b"\\x16SELECT CONCAT(?, '!'), ?"))
reply = recv_some()
stmt = struct.unpack("<I", reply[5:9])[0]
s.sendall(pkt(b"\\x18" + struct.pack("<IH", stmt, 0) + b"sent ahead ") +
          pkt(b"\\x18" + struct.pack("<IH", stmt, 0) + b"in one segment") +
          pkt(b"\\x17" + struct.pack("<IBI", stmt, 0, 1) + b"\\x00\\x01\\xfc\\x00\\x03\\x00" + struct.pack("<i", 9)))
recv_some()
s.sendall(pkt(b"\\x19" + struct.pack("<I", stmt)) + pkt(b"\\x03SELECT 'after'"))
recv_some()
s.sendall(pkt(b"\\x01"))
s.close()
""" % {"port": PORT, "user": USER, "pw": PASSWORD}

NODE_SESSION = """
const mariadb = require('mariadb');
(async () => {
  const c = await mariadb.createConnection({host: '127.0.0.1', port: %(port)d,
      user: '%(user)s', password: '%(pw)s', database: 'zq',
      multipleStatements: true, prepareCacheLength: 0,
      // One request in flight at a time: the decoder follows one, and the
      // general log must stay comparable cycle by cycle.
      pipelining: false});
  await c.query('SELECT id, name FROM t1 WHERE id < 4');
  await c.query('SELECT 1; SELECT 2');
  await c.query('CALL two_results()');
  try { await c.query('SELECT * FROM no_such_table'); } catch (e) {}
  await c.execute('SELECT name FROM t1 WHERE id = ?', [2]);
  await c.execute('SELECT name FROM t1 WHERE id = ?', [3]);
  await c.query("UPDATE t1 SET name = 'beta' WHERE id = 2");
  try { await c.query('SELECT 1; SELECT * FROM no_such_table'); } catch (e) {}
  await c.query("SELECT id FROM t1 WHERE id < 3; INSERT INTO t2 (a, b) VALUES (9, 'z')");
  // Without a statement cache every execute closes its statement.
  const [a, b] = await Promise.all([c.execute('SELECT name FROM t1 WHERE id = ?', [4]),
                                    c.query('SELECT 7')]);
  await c.ping();
  await c.reset();
  await c.query('SELECT 6');
  await c.end();
})().catch((e) => { console.error(e); process.exit(1); });
""" % {"port": PORT, "user": USER, "pw": PASSWORD}


def ps_client(root, mode, *extra, host="127.0.0.1"):
    """The C API client of ps_client.c (built into root by inside())."""
    return {"cmd": [os.path.join(root, "ps_client"), host, str(PORT), USER,
                    PASSWORD, "zq", mode] + list(extra), "expect_ok": True}


def build_ps_client(root):
    cflags = subprocess.run(["mariadb_config", "--cflags", "--libs"], check=True,
                            stdout=subprocess.PIPE, timeout=30).stdout.decode().split()
    run(["cc", "-O1", "-o", os.path.join(root, "ps_client"),
         os.path.join(HERE, "ps_client.c")] + cflags, timeout=120)


def sysbench(root, host="127.0.0.1", threads=1, events=3, ps_mode=None):
    """oltp_read_write; ps_mode "auto" (server-side prepared statements,
    closed at the end) or "disable" (text queries); sysbench's own default
    when None."""
    mode = ["--db-ps-mode=" + ps_mode] if ps_mode else []
    return {"cmd": ["sysbench", "oltp_read_write", "--db-driver=mysql",
                    "--mysql-host=" + host, "--mysql-port=%d" % PORT,
                    "--mysql-user=" + USER, "--mysql-password=" + PASSWORD,
                    "--mysql-db=zq", "--mysql-ssl=off", "--tables=1",
                    "--table-size=50", "--threads=%d" % threads, "--events=%d" % events,
                    "--time=0"] + mode + ["run"], "timeout": 300}


def sysbench_bench():
    """Sustained read-only traffic for the replay benchmark: several hundred
    MB of text-protocol queries. Runs only when named with --only."""
    secs = os.environ.get("ZQ_BENCH_SECONDS", "30")
    return {"cmd": ["sysbench", "oltp_read_only", "--db-driver=mysql",
                    "--mysql-host=127.0.0.1", "--mysql-port=%d" % PORT,
                    "--mysql-user=" + USER, "--mysql-password=" + PASSWORD,
                    "--mysql-db=zq", "--mysql-ssl=off", "--db-ps-mode=disable",
                    "--tables=1", "--table-size=50", "--threads=4",
                    "--time=" + secs, "--events=0", "run"],
            "timeout": int(secs) + 120}


def scenarios(root):
    infile = os.path.join(root, "rows.csv")
    with open(infile, "w") as f:
        for i in range(1, 41):
            f.write("%d,row%d\n" % (i, i))
    return [
        # name, interface, clients
        ("plain", "lo", [cli(sql=TYPICAL_SQL)]),
        ("compressed", "lo", [cli(sql=TYPICAL_SQL, compress=True)]),
        ("any_sll", "any", [cli(sql="SELECT 1;\nSELECT name FROM t1 WHERE id = 2;\n")]),
        ("bigresult", "lo", [cli(sql="SELECT id, REPEAT(pad, 4) FROM big;\nSELECT 1;\n")]),
        ("bigresult_compressed", "lo",
         [cli(sql="SELECT id, pad, REVERSE(pad) FROM big;\nSELECT 1;\n", compress=True)]),
        ("err_in_rows", "lo",
         [cli(sql="SELECT id, pad, IF(id = 350, (SELECT 1 UNION SELECT 2), id) FROM big;\nSELECT 2;\n")]),
        ("multi", "lo",
         [cli(sql="DELIMITER //\nSELECT 1; SELECT id FROM t1 WHERE id < 3; UPDATE t1 SET name = name WHERE id = 1//\n"
                  "CALL two_results()//\nSELECT 1; SELECT * FROM no_such_table; SELECT 3//\nDELIMITER ;\nSELECT 4;\n")]),
        ("multi_compressed", "lo",
         [cli(sql="DELIMITER //\nSELECT 1; SELECT id FROM t1 WHERE id < 3//\nCALL two_results()//\nDELIMITER ;\nSELECT 4;\n",
              compress=True)]),
        ("local_infile", "lo",
         [cli("--local-infile=1",
              sql="LOAD DATA LOCAL INFILE '%s' INTO TABLE t2 FIELDS TERMINATED BY ',';\n"
                  "LOAD DATA LOCAL INFILE '/nonexistent/file.csv' INTO TABLE t2;\nSELECT COUNT(*) FROM t2;\n" % infile)]),
        ("progress", "lo",
         [cli("--progress-reports",
              sql="SET SESSION progress_report_time = 1;\n"
                  "ALTER TABLE huge ADD COLUMN w INT, ALGORITHM=COPY;\nSELECT 1;\n")]),
        ("admin", "lo",
         [admin("ping"), admin("status"),
          cli(sql="use mysql\nSELECT DATABASE();\n", db="zq"),
          {"cmd": ["/usr/bin/python3", "-c", PYMYSQL_SESSION]}]),
        ("pymysql", "lo", [{"cmd": ["/usr/bin/python3", "-c", PYMYSQL_SESSION]}]),
        ("sysbench", "lo", [sysbench(root)]),
        ("tls", "lo", [cli(sql="SELECT 1;\nSELECT name FROM t1;\n", ssl=True)]),
        ("tagged", "lo", [cli("--comments", sql=TAGGED_SQL)]),
        ("login_ed25519", "lo",
         [cli(sql="SELECT CURRENT_USER();\n", user=ED_USER, password=ED_PASSWORD)]),
        ("login_failed", "lo", [cli(sql="SELECT 1;\n", password="wrong-password")]),
        # Statements that carry passwords, for the sampling tests (their
        # fixture lives in tests/fixtures/sampling; made with --only): their
        # texts must never leave the agent. A throw-away account, dropped again.
        ("sampling_password", "lo",
         [cli(sql="CREATE USER 'zqpw'@'%' IDENTIFIED BY 'Secret-One-111';\n"
                  "SET PASSWORD FOR 'zqpw'@'%' = PASSWORD('Secret-Two-222');\n"
                  "ALTER USER 'zqpw'@'%' IDENTIFIED BY 'Secret-Three-333';\n"
                  "GRANT SELECT ON zq.* TO 'zqpw'@'%';\n"
                  "DROP USER 'zqpw'@'%';\n"
                  "SELECT name FROM t1 WHERE id = 1;\n")]),
        ("login_unknown_db", "lo", [cli(sql="SELECT 1;\n", db="no_such_db")]),
        ("change_user", "lo", [ps_client(root, "changeuser", USER2, PASSWORD2)]),
        ("ps_types", "lo", [ps_client(root, "types")]),
        ("ps_time", "lo", [ps_client(root, "timetypes")]),
        # Not recorded into the committed fixtures (too large to commit):
        # only into other directories or when named.
        ("huge_payloads", "lo", [cli("--max-allowed-packet=64M", sql=HUGE_SQL)]),
        ("pipelined", "lo", [{"cmd": ["/usr/bin/python3", "-c", PIPELINE_SESSION]}]),
        ("long_data", "lo", [ps_client(root, "longdata"),
                             {"cmd": ["/usr/bin/python3", "-c", LONG_DATA_SESSION]}]),
        ("deprecate_eof", "lo", [{"node": NODE_SESSION}]),
        ("bench_oltp_ro", "lo", [sysbench_bench()]),
    ] + impaired_scenarios(root) + [
        # Ends the server, so it runs last.
        ("shutdown", "lo", [admin("ping"), admin("shutdown")]),
    ]


def impaired_scenarios(root):
    """(name, interface, clients, relay options): conversations over the
    lossy path, captured on the server's side ("any": lo holds only the
    capture's readiness probe). "shows" names what the capture must hold
    besides retransmissions (counts of tcp_trace, "side.count"). The huge_
    ones are too large to commit: more than 400 segments per statement at
    this MTU."""
    at = IMPAIRED_SERVER
    big = "SELECT id, pad FROM big;\nSELECT 1;\n"
    large = "".join("INSERT INTO blobs VALUES (%d, '%s');\n" % (10 + i, "y" * (mb << 20))
                    for i, mb in enumerate((1, 3, 5)))
    return [
        # Connector/C with prepared statements: sysbench closes them all and
        # quits at its end, close behind close, often together with its FIN.
        ("impaired_sysbench_ps", "any",
         [sysbench(root, host=at, threads=4, events=8, ps_mode="auto")],
         dict(LOSSY, seed=301, client_cwnd=4, shows=["client.fin_with_data", "client.dsacks", "server.dsacks"])),
        ("impaired_sysbench_text", "any",
         [sysbench(root, host=at, threads=2, events=10, ps_mode="disable")],
         dict(LOSSY, seed=302, shows=["client.repeats", "server.repeats"])),
        # The mariadb client and Connector/C's prepared statements, long data
        # and statement resets, over a path twice as lossy.
        ("impaired_clients", "any",
         [cli(sql=TYPICAL_SQL, host=at), ps_client(root, "types", host=at), ps_client(root, "longdata", host=at),
          cli(sql=TYPICAL_SQL, host=at), ps_client(root, "timetypes", host=at), ps_client(root, "types", host=at)],
         dict(seed=303, drop=0.06, dup=0.04, reorder=0.2, shows=["client.repeats", "server.repeats"])),
        # Statements of some 20 segments and a result of 60, reordered more
        # often (so that a statement's first segment comes late): the tests
        # replay it with a segment limit of 10 too, which the statements
        # exceed while what waits behind a gap stays below it, the client's
        # window being held at 6 segments.
        ("impaired_long", "any",
         [cli(sql="".join("REPLACE INTO blobs VALUES (%d, '%s');\n" % (i, "z" * 30000) for i in range(2, 6)) + big,
              host=at)],
         dict(LOSSY, seed=304, reorder=0.2, client_cwnd=6,
              shows=["client.late_starts", "client.gaps", "client.repeats"])),
        # Short sessions that send their last statement right before they
        # close (CLOSING_SESSION), duplicates coming 15 ms behind their
        # originals: copies of statements after the FIN, and of SYNs after
        # the server's greeting.
        ("impaired_closing", "any",
         [{"cmd": ["/usr/bin/python3", "-c", CLOSING_SESSION, at]}],
         dict(LOSSY, seed=307, dup=0.15, reorder=0.2, dup_ms=15,
              shows=["client.after_fin", "client.late_syns", "client.repeats"])),
        ("huge_impaired", "any",
         [cli("--max-allowed-packet=64M", host=at,
              sql=large + "SELECT id, LENGTH(v) FROM blobs WHERE id >= 10;\n"
                  "SELECT v FROM blobs WHERE id = 12;\n"
                  "SELECT id, pad, v FROM huge WHERE id <= 20000;\n" + big)],
         dict(LOSSY, seed=305, shows=["client.gaps", "client.late"])),
        ("huge_impaired_sysbench", "any",
         [sysbench(root, host=at, threads=4, events=200, ps_mode="auto"),
          sysbench(root, host=at, threads=4, events=200, ps_mode="disable")], dict(LOSSY, seed=306, client_cwnd=4)),
    ]


def node_prepare():
    """Installs the npm mariadb connector into a private directory; done
    before entering the namespace, which has no route to the registry."""
    d = tempfile.mkdtemp(prefix="zq-node-")
    r = subprocess.run(["npm", "install", "--no-audit", "--no-fund",
                        "--silent", "mariadb@3"], cwd=d, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return d if r.returncode == 0 else None


class Capture:
    def __init__(self, path, iface, snaplen=0):
        # A buffer of 64 MiB: the 17 MiB payloads arrive faster than tcpdump
        # writes them out, and the default buffer drops segments. In
        # immediate mode every packet takes a slot of the snapshot length
        # (256 KiB by default), so the buffer holds few of them: captures of
        # an Ethernet-sized path give a snapshot length to match, or bursts
        # of small segments overrun it.
        cmd = ["tcpdump", "-n", "-U", "--immediate-mode", "-s", str(snaplen), "-B", "65536", "-i", iface,
               "-w", path]
        if iface == "any":
            cmd += ["-y", "LINUX_SLL"]
        # The readiness check below watches the file grow: a previous
        # recording of the same name must not pass it before tcpdump runs.
        if os.path.exists(path):
            os.unlink(path)
        # Port PROBE_PORT carries only the readiness probe below; decoders
        # look at PORT alone.
        cmd += ["tcp", "port", str(PORT), "or", "tcp", "port", str(PROBE_PORT)]
        # Its statistics at the end go to a file: a pipe nobody reads
        # could fill up.
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=self.err)
        # tcpdump's "listening on" comes before the capture really sees
        # traffic (on "any" noticeably so): knock on a closed port until the
        # refused connection shows up in the file.
        deadline = time.time() + 15
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit("tcpdump failed to start")
            with socket.socket() as s:
                s.settimeout(0.2)
                try:
                    s.connect(("127.0.0.1", PROBE_PORT))
                except OSError:
                    pass
            time.sleep(0.1)
            if os.path.exists(path) and os.path.getsize(path) > 24:
                return
        raise SystemExit("tcpdump did not start capturing")

    def stop(self):
        """Returns the packets the kernel dropped before tcpdump read them
        (a capture with holes the server never saw)."""
        time.sleep(0.3)  # let the last segments reach the capture
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.err.seek(0)
        m = re.search(rb"(\d+) packets? dropped by kernel", self.err.read())
        self.err.close()
        dropped = int(m.group(1)) if m else 0
        if dropped:
            log("warning: the capture lost %d packets" % dropped)
        return dropped


def run_client(c, node_dir, path=None):
    if "node" in c:
        if node_dir is None:
            raise RuntimeError("npm mariadb connector not available")
        script = os.path.join(node_dir, "session.js")
        with open(script, "w") as f:
            f.write(c["node"])
        run(["node", script], cwd=node_dir, timeout=60,
            stdout=subprocess.DEVNULL)
        return
    inp = c.get("input")
    cmd = path.client(c["cmd"]) if path else c["cmd"]
    r = run(cmd, input=inp.encode() if inp else None, timeout=c.get("timeout", 120),
            check=False, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if r.returncode != 0 and (c.get("expect_ok") or path):
        log("client failed:", r.stderr.decode(errors="replace").strip()[-400:])


def tcp_open(path=None):
    """Connections to or from the server port on one side that are not
    yet closed or waiting out TIME-WAIT."""
    cmd = ["ss", "-Htn", "state", "connected", "exclude", "time-wait", "( sport = :%d or dport = :%d )" % (PORT, PORT)]
    r = run(path.client(cmd) if path else cmd, stdout=subprocess.PIPE, timeout=10)
    return [l for l in r.stdout.decode().splitlines() if l.strip()]


ATTEMPTS = 5
WARM_UP = """
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
s.recv(4096)  # the server's greeting
s.close()
"""


def record_impaired(server, pcap, iface, clients, node_dir, options, seed_offset):
    """Clients over the lossy path, the capture on the server's side.
    Returns the general log's offset before the clients ran."""
    options = dict(options)
    shows = options.pop("shows", [])
    # What a scenario is there for (a request whose first segment comes
    # late, say) depends on timing as well as on the relay's decisions: a
    # recording that misses it is made again with the next seed.
    for attempt in range(ATTEMPTS):
        seed = options["seed"] + seed_offset + 1000 * attempt
        start, trace = record_over_relay(server, pcap, iface, clients, node_dir, dict(options, seed=seed))
        # The impairment must be real on the wire: lost segments come again.
        missing = [w for w in shows if not trace[w.split(".")[0]][w.split(".")[1]]]
        if trace["client"]["repeats"] + trace["server"]["repeats"] == 0:
            missing.append("retransmission")
        if trace["capture_lost"]:
            missing.append("complete capture")
        if not missing:
            return start
        log("%s has no %s with relay seed %d" % (pcap, ", ".join(missing), seed))
    raise SystemExit("%s: no recording in %d attempts holds what the scenario is there for" % (pcap, ATTEMPTS))


def record_over_relay(server, pcap, iface, clients, node_dir, options):
    """One recording: (the general log's offset before the clients ran,
    tcp_trace of the capture with the packets the capture lost)."""
    with relay.ImpairedPath(**options) as path:
        if options.get("client_cwnd"):
            # The kernel applies a route's locked window through what it
            # remembers of the destination, which a first connection leaves
            # behind when it closes; this one is not recorded.
            run(path.client([sys.executable, "-c", WARM_UP, IMPAIRED_SERVER, str(PORT)]), timeout=30)
            deadline = time.time() + 30
            while tcp_open() and time.time() < deadline:
                time.sleep(0.05)
        start = server.log_size()
        cap = Capture(pcap, iface, snaplen=IMPAIRED_SNAPLEN)
        try:
            for c in clients:
                run_client(c, node_dir, path)
            # A client that has exited may still be retransmitting its last
            # requests and its FIN: the conversation ends when neither side
            # holds the connection any more.
            deadline = time.time() + 30
            while (tcp_open() or tcp_open(path)) and time.time() < deadline:
                time.sleep(0.05)
        finally:
            lost = cap.stop()
    trace = tcp_trace.trace(pcap, PORT)
    trace["capture_lost"] = lost
    log("relay seed %s: %s" % (options["seed"], json.dumps({k: path.stats[k] for k in ("to_server", "to_client")})))
    log("capture: %s" % json.dumps(trace))
    return start, trace


def inside(args):
    run(["ip", "link", "set", "lo", "up", "mtu", str(MTU)])
    root = tempfile.mkdtemp(prefix="zq-mariadb-")
    os.chmod(root, 0o755)
    server = Server(root)
    try:
        log("starting mariadbd in", root)
        server.start()
        server.admin_sql(SETUP_SQL)
        build_ps_client(root)
        run(["sysbench", "oltp_read_write", "--db-driver=mysql",
             "--mysql-socket=" + server.sock, "--mysql-user=root",
             "--mysql-db=zq", "--tables=1", "--table-size=50", "prepare"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wanted = set(args.only.split(",")) if args.only else None
        node_dir = args.node_dir or None
        os.makedirs(args.out, exist_ok=True)
        for name, iface, clients, *impairment in scenarios(root):
            if wanted and name not in wanted:
                continue
            if name.startswith(("bench_", "sampling_")) and not wanted:
                continue
            if name.startswith("huge_") and not wanted and args.out == FIXTURES:
                continue
            if any("node" in c for c in clients):
                if node_dir is None:
                    log("skipping", name, "(npm mariadb connector not installable)")
                    continue
            out = args.out
            if impairment and out == FIXTURES:
                out = IMPAIRED_FIXTURES
                os.makedirs(out, exist_ok=True)
            pcap = os.path.join(out, name + ".pcap")
            start = server.log_size()
            if impairment:
                start = record_impaired(server, pcap, iface, clients, node_dir, impairment[0], args.impair_seed)
            else:
                cap = Capture(pcap, iface)
                try:
                    for c in clients:
                        run_client(c, node_dir)
                finally:
                    cap.stop()
            time.sleep(0.1)
            with open(os.path.join(out, name + ".general.log"), "wb") as f:
                f.write(server.log_since(start))
            log("%-22s %7d bytes" % (name, os.path.getsize(pcap)))
    finally:
        server.stop()
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", default=FIXTURES)
    p.add_argument("--only", default="")
    p.add_argument("--keep", action="store_true", help="keep the server directory")
    p.add_argument("--impair-seed", type=int, default=0,
                   help="added to the relay seed of every impaired scenario")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--node-dir", default="", help=argparse.SUPPRESS)
    args = p.parse_args()
    args.out = os.path.abspath(args.out)
    if args.inside:
        inside(args)
        return
    if os.geteuid() != 0:
        raise SystemExit("capture.py needs root (network namespace, tcpdump)")
    argv = [sys.executable, os.path.abspath(__file__), "--inside", "--out", args.out]
    if args.only:
        argv += ["--only", args.only]
    if args.keep:
        argv.append("--keep")
    argv += ["--impair-seed", str(args.impair_seed)]
    node_dir = None
    if not args.only or "deprecate_eof" in args.only.split(","):
        node_dir = node_prepare()
        if node_dir:
            argv += ["--node-dir", node_dir]
    try:
        rc = subprocess.run(["unshare", "--net", "--"] + argv, timeout=1800).returncode
    finally:
        if node_dir:
            shutil.rmtree(node_dir, ignore_errors=True)
    sys.exit(rc)


if __name__ == "__main__":
    main()

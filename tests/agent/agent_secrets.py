#!/usr/bin/python3
"""No password leaves the agent: the built agent capturing a real MariaDB.

Inside a network namespace of its own (made by unshare) this starts a
private MariaDB server, zq-aggregator-listen on a unix socket, the HTTPS
stand-in of the web API (tests/netpeers/api_standin.py, with a CA made
here) and the Go stand-in of the sibling agent, then zq-mysql-query
capturing live on "lo" at the DEBUG log level (the second run below at
SOURCE, the most verbose: every line of every level), with the query log on, every
statement sampled and a heap profile uploaded every second. Real clients
then run statements that carry passwords, every one starting with MARKER:

- the account and server statements the agent withholds (CREATE, ALTER and
  SET PASSWORD, GRANT ... IDENTIFIED BY, CHANGE MASTER, CREATE and ALTER
  SERVER, dynamic SQL, versioned comments);
- under sql_mode NO_BACKSLASH_ESCAPES, literals that end at a backslash;
- password functions (SELECT, DO, UPDATE ... PASSWORD(...)) and writes of
  mysql.user, mysql.global_priv and mysql.servers, qualified and after
  USE mysql;
- SET STATEMENT ... FOR and multi-statement texts;
- the binary protocol (the C API client tests/mariadb/ps_client.c): the
  same functions and tables as prepared statements, values sent inline
  and as long data.

The run is done twice: the second time every query family seen in the
first is a debug query (-debug-queries), whose events are logged and whose
executes are rendered at once. In no output of either run (the log, the
query log, the points at the aggregator, the bodies, paths and headers the
web API got, profiles included, and the samples at the sibling agent) may
the marker appear: not as text in any case, not in hexadecimal, not as a
list of byte values, nor inside base64, hexadecimal or gzip data. Controls make sure each output was really
written: ordinary statements arrive with their texts, password statements
arrive withheld with "sensitive-data", and the debug lines are there.

Usage (as root): agent_secrets.py --agent PATH --listen PATH --peer PATH --replay PATH
"""

import argparse
import base64
import binascii
import gzip
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "mariadb"))
import capture as mdb  # noqa: E402

HOST = 4343
# Letters only and none a hex digit run could take: the digester would
# leave it as it is (in lower case), so it shows wherever it leaks.
MARKER = "Pwzxqkj"
BOUND = 60  # seconds any one wait may take
# The two most verbose log levels: every line of every level is written.
DEBUG, SOURCE = 6, 7
PROFILE_EVERY = "1s"
END_OF_RUN = "zq_end_of_run"

# Statements on one connection that may carry multi-statement texts; each
# is sent as one COM_QUERY. Errors are expected for some (no replication,
# mysql.user is a view): the bytes on the wire are what counts.
TEXT_SESSION = r"""
import sys
import pymysql
from pymysql.constants import CLIENT
M = sys.argv[1]
c = pymysql.connect(host="127.0.0.1", port=%(port)d, user="%(user)s", password="%(pw)s",
                    database="zq", client_flag=CLIENT.MULTI_STATEMENTS)
cur = c.cursor()
def run(sql):
    try:
        cur.execute(sql)
        while cur.nextset():
            pass
    except pymysql.MySQLError as e:
        print("expected or not:", e, file=sys.stderr)
run("SELECT name FROM t1 WHERE id = 1")
run("CREATE USER 'zqs'@'%%' IDENTIFIED BY '" + M + "Create'")
run("SET PASSWORD FOR 'zqs'@'%%' = PASSWORD('" + M + "SetPassword')")
run("ALTER USER 'zqs'@'%%' IDENTIFIED BY '" + M + "Alter'")
run("GRANT SELECT ON zq.* TO 'zqs'@'%%' IDENTIFIED BY '" + M + "Grant'")
run("CREATE OR REPLACE USER 'zqs2'@'%%' IDENTIFIED VIA mysql_native_password USING PASSWORD('" + M + "Via')")
run("CHANGE MASTER TO MASTER_HOST = '127.0.0.1', MASTER_USER = 'repl', MASTER_PASSWORD = '" + M + "Master'")
run("START SLAVE USER = 'repl' PASSWORD = '" + M + "StartSlave'")
run("CREATE SERVER zqsrv FOREIGN DATA WRAPPER mysql OPTIONS (HOST '127.0.0.1', USER 'u', PASSWORD '" + M + "Server')")
run("ALTER SERVER zqsrv OPTIONS (PASSWORD '" + M + "AlterServer')")
run("EXECUTE IMMEDIATE 'SET PASSWORD FOR zqs = PASSWORD(\"" + M + "Immediate\")'")
run("PREPARE zqp FROM 'ALTER USER zqs IDENTIFIED BY \\'" + M + "Prepare\\''")
run("/*!80000 SET PASSWORD FOR 'zqs'@'%%' = PASSWORD('" + M + "Versioned') */")
run("/*M!100100 SET PASSWORD FOR 'zqs'@'%%' = PASSWORD('" + M + "MariaVersioned') */")
# Password functions and the account tables.
run("SELECT PASSWORD('" + M + "Select'), OLD_PASSWORD('" + M + "SelectOld')")
run("DO PASSWORD('" + M + "Do')")
run("UPDATE t_pw SET pw = PASSWORD('" + M + "Update') WHERE id = 1")
run("UPDATE mysql.global_priv SET Priv = JSON_SET(Priv, '$.authentication_string', '" + M + "Priv') "
    "WHERE User = 'zqnobody'")
run("UPDATE mysql.user SET Password = '" + M + "UserTable' WHERE User = 'zqnobody'")
run("INSERT INTO mysql.servers (Server_name, Host, Db, Username, Password, Port, Socket, Wrapper, Owner) "
    "VALUES ('zqs5', 'h', 'd', 'u', '" + M + "Servers', 0, '', 'mysql', '')")
run("DELETE FROM mysql.servers WHERE Server_name = 'zqs5'")
run("USE mysql; UPDATE user SET Password = '" + M + "UseInText' WHERE User = 'zqnobody'; USE zq")
run("USE mysql")
run("UPDATE global_priv SET Priv = JSON_SET(Priv, '$.x', '" + M + "Unqualified') WHERE User = 'zqnobody'")
run("USE zq")
# SET STATEMENT ... FOR and multi-statement texts.
run("SET STATEMENT max_statement_time = 100 FOR CREATE USER 'zqs6'@'%%' IDENTIFIED BY '" + M + "SetStatement'")
run("SET STATEMENT max_statement_time = 100 FOR SELECT PASSWORD('" + M + "SetStatementFn')")
run("SELECT 1; SET PASSWORD FOR 'zqs'@'%%' = PASSWORD('" + M + "Multi'); SELECT 2")
# NO_BACKSLASH_ESCAPES: a backslash ends no literal early.
run("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')")
run("SELECT 'C:\\'; CREATE USER 'zqs4'@'%%' IDENTIFIED BY '" + M + "NoBackslash'")
run("SELECT 'a\\', PASSWORD('" + M + "NoBackslashFn')")
run("SET SESSION sql_mode = DEFAULT")
# Encryption keys, in every spelling of the key literal.
run("SELECT AES_ENCRYPT('data', '" + M + "Aes')")
run("SELECT AES_DECRYPT(AES_ENCRYPT('data', \"" + M + "AesDq\"), \"" + M + "AesDq\")")
run("SELECT AES_ENCRYPT('d', N'" + M + "AesN'), AES_ENCRYPT('d', _utf8mb4'" + M + "AesIntro'), "
    "AES_ENCRYPT('d', X'" + (M + "AesHex").encode().hex() + "')")
run("SELECT 'it\\'s', AES_ENCRYPT('d', '" + M + "AfterEscapedQuote')")
run("SELECT AES_ENCRYPT('d', '" + M + "BeforeBackslashes\\\\')")
run("SELECT 1 /*!50000 , AES_ENCRYPT('d', '" + M + "Versioned') */")
run("SELECT 1 /*M!100100 , AES_DECRYPT('d', '" + M + "MariaVersionedKey') */")
run("SELECT '" + "x" * 6000 + "', AES_ENCRYPT('d', '" + M + "LongStatement')")
run("SELECT DES_ENCRYPT('d', '" + M + "Des'), DES_DECRYPT('d', '" + M + "DesDecrypt')")
run("SELECT ENCRYPT('d', '" + M + "Encrypt'), ENCODE('d', '" + M + "Encode'), DECODE('d', '" + M + "Decode')")
run("SELECT VALIDATE_PASSWORD_STRENGTH('" + M + "Strength')")
run("SELECT KDF('" + M + "Kdf', 'salt', 'info', 'hkdf')")
run("SELECT keyring_key_store('zqk', 'AES', '" + M + "Keyring')")
run("EXECUTE IMMEDIATE 'SELECT AES_ENCRYPT(?, ?)' USING 'd', '" + M + "ImmediateKey'")
run("PREPARE zqk FROM 'SELECT AES_ENCRYPT(?, ?)'")
run("EXECUTE zqk USING 'd', '" + M + "ExecuteKey'")
run("SET @k = '" + M + "VariableKey'; EXECUTE zqk USING 'd', @k")
run("SET @zq_secret_key = '" + M + "NamedVariable'")
run("EXECUTE zqk USING 'd', @zq_secret_key")
# Dynamic SQL through user variables.
run("SET @s = 'ALTER USER zqs IDENTIFIED BY ''" + M + "DynamicSet'''")
run("SET @s = CONCAT('ALTER USER zqs IDENTIFIED BY ''', '" + M + "DynamicConcat', '''')")
run("SELECT CONCAT('ALTER USER zqs IDENTIFIED BY ''', '" + M + "DynamicInto', '''') INTO @s")
run("PREPARE zqd FROM @s")
run("EXECUTE zqd")
run("PREPARE zqa FROM 'SET PASSWORD FOR zqs = PASSWORD(?)'")
run("EXECUTE zqa USING '" + M + "AfterWithheldPrepare'")
run("PREPARE zqv FROM @s")
run("EXECUTE zqv USING '" + M + "FromVariable'")
run("SET @p = '" + M + "MultiVariable'; SET PASSWORD FOR 'zqs'@'%%' = PASSWORD(@p)")
run("DEALLOCATE PREPARE zqk; DEALLOCATE PREPARE zqd; DEALLOCATE PREPARE zqa")
# Stored bodies and compound statements.
run("CREATE PROCEDURE zq_proc() SET PASSWORD FOR 'zqs'@'%%' = PASSWORD('" + M + "Procedure')")
run("CREATE FUNCTION zq_fn() RETURNS INT BEGIN SET @x = AES_ENCRYPT('d', '" + M + "Function'); RETURN 1; END")
run("CREATE TRIGGER zq_trg BEFORE INSERT ON t1 FOR EACH ROW SET @x = PASSWORD('" + M + "Trigger')")
run("CREATE EVENT zq_ev ON SCHEDULE AT CURRENT_TIMESTAMP + INTERVAL 1 DAY "
    "DO ALTER USER 'zqs'@'%%' IDENTIFIED BY '" + M + "Event'")
run("BEGIN NOT ATOMIC SET PASSWORD FOR 'zqs'@'%%' = PASSWORD('" + M + "Compound'); END")
run("BEGIN NOT ATOMIC DECLARE x INT DEFAULT 1; IF x THEN "
    "SET PASSWORD FOR 'zqs'@'%%' = PASSWORD('" + M + "CompoundIf'); END IF; END")
run("DROP PROCEDURE IF EXISTS zq_proc; DROP FUNCTION IF EXISTS zq_fn; DROP TRIGGER IF EXISTS zq_trg; "
    "DROP EVENT IF EXISTS zq_ev")
# Connection strings and replication logins.
run("CREATE TABLE zq_fed (id INT) ENGINE=FEDERATED CONNECTION='mysql://u:" + M + "Federated@127.0.0.1/zq/t1'")
run("ALTER TABLE t_scratch CONNECTION='mysql://u:" + M + "AlterConnection@127.0.0.1/zq/t1'")
run("CREATE TABLE zq_connect ENGINE=CONNECT TABLE_TYPE=MYSQL OPTION_LIST='user=u,password=" + M + "OptionList'")
run("START GROUP_REPLICATION USER='u', PASSWORD='" + M + "GroupReplication'")
run("UPDATE mysql.slave_master_info SET User_password = '" + M + "SlaveMasterInfo'")
run("INSERT INTO mysql.password_history VALUES ('%%', 'u', NOW(), '" + M + "PasswordHistory')")
run("SET GLOBAL wsrep_sst_auth = 'u:" + M + "SstAuth'")
run("SET GLOBAL wsrep_sst_auth = DEFAULT")
run("DROP TABLE IF EXISTS zq_fed, zq_connect")
# Application password columns.
run("INSERT INTO t_users (name, password) VALUES ('bob', '" + M + "InsertColumn')")
run("INSERT INTO t_users SET name = 'bob', `passwd` = '" + M + "InsertSet'")
run("REPLACE INTO t_users (id, pwd) VALUES (99, '" + M + "Replace')")
run("UPDATE t_users SET password = '" + M + "UpdateColumn' WHERE name = 'bob'")
run("SELECT id FROM t_users WHERE name = 'bob' AND password = '" + M + "WhereColumn'")
run("SELECT id FROM t_users WHERE '" + M + "WhereReversed' = `pwd`")
# Comments that name a secret: the statements keep their masked texts.
run("/* app=zqtag pwd=" + M + "TagPwd */ SELECT name FROM t1 WHERE id = 1")
run("/* password='" + M + "TagQuoted' */ SELECT name FROM t1 WHERE id = 2")
run("SELECT name FROM t1 WHERE id = 1 -- pwd=" + M + "DashComment\n")
run("SELECT name FROM t1 WHERE id = 2 # pwd=" + M + "HashComment\n")
# Statements that only name password settings keep their texts.
run("SET GLOBAL validate_password.policy=LOW")
run("SET @@session.old_passwords=0")
run("SELECT identified FROM t_ident")
run("CREATE TABLE t_idx (password VARCHAR(64), KEY k (password(8)))")
run("DROP TABLE t_idx")
run("DROP USER IF EXISTS 'zqs'@'%%', 'zqs2'@'%%', 'zqs4'@'%%', 'zqs6'@'%%', zqs3")
run("DROP SERVER IF EXISTS zqsrv")
run("SELECT name FROM t1 WHERE id = 2")
c.close()
""" % {"port": mdb.PORT, "user": mdb.USER, "pw": mdb.PASSWORD}

# A connection opened before the agent starts: its current database is
# not known to the agent, so unqualified account tables may be mysql's.
EARLY_SESSION = r"""
import os
import sys
import time
import pymysql
M, ready, go = sys.argv[1:4]
c = pymysql.connect(host="127.0.0.1", port=%(port)d, user="%(user)s", password="%(pw)s", database="mysql")
cur = c.cursor()
open(ready, "w").close()
deadline = time.time() + 120
while not os.path.exists(go) and time.time() < deadline:
    time.sleep(0.1)
def run(sql):
    try:
        cur.execute(sql)
    except pymysql.MySQLError as e:
        print("expected or not:", e, file=sys.stderr)
run("SELECT 'zq_early' AS early")
run("UPDATE user SET authentication_string = '" + M + "UnknownDbUser' WHERE User = 'zqnobody'")
run("UPDATE global_priv SET Priv = JSON_SET(Priv, '$.authentication_string', '" + M + "UnknownDbPriv') "
    "WHERE User = 'zqnobody'")
c.close()
""" % {"port": mdb.PORT, "user": mdb.USER, "pw": mdb.PASSWORD}

SETUP_SQL = """
CREATE DATABASE zq;
CREATE USER '%(user)s'@'%%' IDENTIFIED BY '%(pw)s';
GRANT ALL ON *.* TO '%(user)s'@'%%' WITH GRANT OPTION;
USE zq;
CREATE TABLE t1 (id INT PRIMARY KEY, name VARCHAR(40));
INSERT INTO t1 VALUES (1, 'alpha'), (2, 'beta');
CREATE TABLE t_pw (id INT PRIMARY KEY, pw VARCHAR(100));
INSERT INTO t_pw VALUES (1, '');
CREATE TABLE t_users (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40), password VARCHAR(100),
                      passwd VARCHAR(100), pwd VARCHAR(100));
CREATE TABLE t_ident (identified INT);
CREATE TABLE t_scratch (id INT);
""" % {"user": mdb.USER, "pw": mdb.PASSWORD}


def note(*a):
    print("agent_secrets:", *a, file=sys.stderr, flush=True)


def poll(pred, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.1)
    return False


def wait_for(pred, what):
    if not poll(pred, BOUND):
        raise AssertionError("timed out waiting for " + what)


def api_requests(path):
    out = []
    for line in read(path).splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass  # a line being written
    return out


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def make_cert(root):
    """A CA and a certificate for 127.0.0.1 signed by it."""
    ca_key, ca, key, cert = (os.path.join(root, n) for n in ("ca.key", "ca.pem", "server.key", "server.pem"))
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    mdb.run(["openssl", "req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca, "-days", "2",
                                                "-subj", "/CN=zq-secrets-ca"], **quiet)
    ext = os.path.join(root, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    csr = os.path.join(root, "server.csr")
    mdb.run(["openssl", "req"] + ec + ["-keyout", key, "-out", csr, "-subj", "/CN=localhost"], **quiet)
    mdb.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
             "-out", cert, "-extfile", ext], **quiet)
    return ca, cert, key


def expansions(data, depth=0):
    """The bytes, and what they may hold encoded: JSON strings, base64,
    gzip. A leak in any of them is a leak."""
    out = [data]
    if depth > 4 or not data:
        return out
    if data[:2] == b"\x1f\x8b":
        try:
            out += expansions(gzip.decompress(data), depth + 1)
        except (OSError, EOFError):
            pass
    try:
        doc = json.loads(data)
    except (ValueError, UnicodeDecodeError):
        doc = None
    strings = []

    def walk(v):
        if isinstance(v, str):
            strings.append(v)
        elif isinstance(v, dict):
            for k, x in v.items():
                strings.append(k)
                walk(x)
        elif isinstance(v, list):
            for x in v:
                walk(x)
    walk(doc)
    for s in strings:
        b = s.encode(errors="surrogateescape")
        out.append(b)
        if len(s) >= 8 and len(s) % 4 == 0:
            try:
                out += expansions(base64.b64decode(s, validate=True), depth + 1)
            except (binascii.Error, ValueError):
                pass
        if len(s) >= 2 and len(s) % 2 == 0 and all(c in "0123456789abcdefABCDEF" for c in s):
            out += expansions(bytes.fromhex(s), depth + 1)
    return out


def leaks(data):
    """The forms of the marker found in data (bytes): as text in any case,
    in hexadecimal, or as a list of decimal byte values."""
    m = MARKER.encode()
    forms = {"text": m.lower(), "hex": binascii.hexlify(m), "byte list": " ".join(str(b) for b in m).encode()}
    found = set()
    for blob in expansions(data):
        low = blob.lower()
        found.update(name for name, f in forms.items() if f in low)
    return sorted(found)


class Agent:
    def __init__(self, cmd, env, log_path):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, env=env)

    def text(self):
        return read(self.log_path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait(timeout=10)
        self.log.close()
        return rc


def run_clients(root, env):
    r = subprocess.run(["/usr/bin/python3", "-c", TEXT_SESSION, MARKER], timeout=BOUND, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise AssertionError("text session failed: " + r.stderr.decode(errors="replace")[-2000:])
    c = mdb.ps_client(root, "secrets", MARKER)["cmd"]
    with open(os.path.join(root, "ps_client.err"), "ab") as err:
        subprocess.run(c, timeout=BOUND, stdout=subprocess.DEVNULL, stderr=err)


def query_log_rows(path):
    import csv
    import io
    return list(csv.reader(io.StringIO(read(path).decode(errors="replace"))))


def one_run(args, root, run, api_port, ca, level, extra):
    """One agent run over the client sessions; returns what it wrote."""
    d = os.path.join(root, "run%d" % run)
    os.makedirs(os.path.join(d, "zq-mysql-metrics_%d" % HOST))
    sock = os.path.join(d, "aggr.sock")
    points_path = os.path.join(d, "points.jsonl")
    with open(points_path, "wb") as out, open(os.path.join(d, "listener.err"), "wb") as err:
        listener = subprocess.Popen([args.listen, "--unix", sock], stdout=out, stderr=err)
    samples = os.path.join(d, "samples.jsonl")
    peer = subprocess.Popen([args.peer, "-socket", os.path.join(d, "zq-mysql-metrics_%d" % HOST, "ipc"),
                             "-samples", samples], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    agent = None
    early = None
    dump = None
    pcap = os.path.join(d, "capture.pcap")
    try:
        # The early connection is open before the agent starts.
        ready, go = os.path.join(d, "early.ready"), os.path.join(d, "early.go")
        early = subprocess.Popen(["/usr/bin/python3", "-c", EARLY_SESSION, MARKER, ready, go],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(ready) or early.poll() is not None, "the early connection")
        if not os.path.exists(ready):
            raise AssertionError("the early connection failed")
        # The same traffic on file, for zq-replay's texts.
        dump_err = os.path.join(d, "tcpdump.err")
        with open(dump_err, "wb") as err:
            dump = subprocess.Popen(["tcpdump", "-i", "lo", "-U", "-w", pcap, "tcp port %d" % mdb.PORT],
                                    stdout=subprocess.DEVNULL, stderr=err)
        wait_for(lambda: b"listening on" in read(dump_err), "tcpdump")
        wait_for(lambda: b"listening on" in read(os.path.join(d, "listener.err")), "the listener")
        env = dict(os.environ)
        env.pop("__ZQ_SUPERVISOR", None)
        env["SSL_CERT_FILE"] = ca
        qlog = os.path.join(d, "query.log")
        agent = Agent([args.agent, "-capture-device=lo", "-binding=127.0.0.1:%d" % mdb.PORT, "-aggr-uri=" + sock,
                       "-api-token=test-token", "-api-uri=https://127.0.0.1:%d/api" % api_port,
                       "-lock-dir=" + os.path.join(d, "lock"), "-log-type=stderr", "-log-level=%d" % level,
                       "-fetch-config=false", "-host-id=%d" % HOST, "-run-dir=" + d, "-max-tag-slots=10000",
                       "-query-log=" + qlog, "-profiling=heap/" + PROFILE_EVERY,
                       "-sample-min-family-time=0.000001", "-sample-interval=0", "-sample-rate-limit=0"] + extra,
                      env, os.path.join(d, "agent.log"))
        wait_for(lambda: b"Applying filter" in agent.text() or agent.proc.poll() is not None, "capture to start")
        if agent.proc.poll() is not None:
            raise AssertionError("the agent ended: " + agent.text().decode(errors="replace")[-3000:])
        # Capture is set up once the filter is applied; a probe counted at
        # the listener shows it sees the traffic.
        probe = mdb.cli(sql="SELECT 1;\n")

        def counted():
            return b"host.totals.queries.tput" in read(points_path)
        for _ in range(20):
            mdb.run(probe["cmd"], input=probe["input"].encode(), stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, check=False)
            if poll(counted, 2):
                break
        api_log = os.path.join(root, "api.log")
        profiles = read(api_log).count(b"/profiles/")
        open(go, "w").close()
        early.wait(timeout=BOUND)
        run_clients(root, env)
        # A family of its own after everything else: once its sample, its
        # query-log record and its upload are out, so is all before it.
        end = mdb.cli(sql="SELECT 'end' AS %s;\n" % END_OF_RUN)
        mdb.run(end["cmd"], input=end["input"].encode(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end_hex = binascii.hexlify(END_OF_RUN.encode())
        wait_for(lambda: end_hex in read(samples), "the last sample")
        wait_for(lambda: END_OF_RUN.encode() in read(qlog), "the last query-log record")
        wait_for(lambda: any(END_OF_RUN.encode() in base64.b64decode(r["body_b64"]) for r in api_requests(api_log)),
                 "the last family's upload")
        wait_for(lambda: read(api_log).count(b"/profiles/") > profiles, "a profile upload")
        rc = agent.stop()
        log = agent.text()
        agent = None
    finally:
        if agent:
            agent.proc.kill()
            agent.stop()
        if early and early.poll() is None:
            early.kill()
            early.wait(timeout=30)
        if dump:
            dump.terminate()
            dump.wait(timeout=30)
        listener.terminate()
        listener.wait(timeout=30)
        peer.terminate()
        peer.wait(timeout=30)
    replay = subprocess.run([args.replay, "--binding=127.0.0.1:%d" % mdb.PORT, pcap], timeout=BOUND,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return {"rc": rc, "log": log, "query log": read(qlog), "points": read(points_path),
            "samples": read(samples), "qlog_path": qlog, "replay": replay.stdout + replay.stderr}


def inside(args):
    mdb.run(["ip", "link", "set", "lo", "up"])
    root = tempfile.mkdtemp(prefix="zq-agent-secrets-")
    os.chmod(root, 0o755)
    server = mdb.Server(root)
    api = None
    problems = []
    try:
        server.start()
        server.admin_sql(SETUP_SQL)
        mdb.build_ps_client(root)
        ca, cert, key = make_cert(root)
        port_file = os.path.join(root, "api.port")
        rules = os.path.join(root, "rules.json")
        with open(rules, "w") as f:
            f.write("[]")
        api = subprocess.Popen([sys.executable, os.path.join(TESTS, "netpeers", "api_standin.py"),
                                "--port-file", port_file, "--log", os.path.join(root, "api.log"),
                                "--rules", rules, "--cert", cert, "--key", key],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(port_file), "the web API stand-in")
        api_port = int(read(port_file))
        note("server, web API and certificates ready")

        first = one_run(args, root, 1, api_port, ca, DEBUG, [])
        note("first run done")
        ids = sorted({r[1] for r in query_log_rows(first["qlog_path"]) if len(r) >= 2})
        second = one_run(args, root, 2, api_port, ca, SOURCE, ["-debug-queries=" + " ".join(ids)])
        note("second run done, %d families debugged" % len(ids))

        api_records = api_requests(os.path.join(root, "api.log"))
        outputs = []
        for n, r in (("first", first), ("second", second)):
            for name in ("log", "query log", "points", "samples", "replay"):
                outputs.append(("%s run %s" % (n, name), r[name]))
            for line in r["points"].splitlines():
                try:
                    outputs.append(("%s run aggregator name" % n, json.loads(line)["name"].encode()))
                except (ValueError, KeyError):
                    pass
            for line in r["samples"].splitlines():
                try:
                    outputs.append(("%s run sample text" % n, bytes.fromhex(json.loads(line)["TextHex"])))
                except (ValueError, KeyError):
                    pass
            for line in r["replay"].splitlines():
                try:
                    ev = json.loads(line)
                    outputs.append(("%s run zq-replay text" % n, json.dumps([ev.get("text"), ev.get("digest"),
                                                                              ev.get("tags")]).encode()))
                except ValueError:
                    pass
        for rec in api_records:
            where = "web API %s %s" % (rec["method"], rec["path"])
            outputs.append((where + " path and headers", json.dumps([rec["path"], rec["headers"]]).encode()))
            outputs.append((where + " body", base64.b64decode(rec["body_b64"])))

        for where, data in outputs:
            found = leaks(data)
            if found:
                at = data.lower().find(MARKER.lower().encode())
                problems.append("the password (%s) in %s: %r" % (", ".join(found), where,
                                                                 data[max(at - 200, 0):at + 100] if at >= 0 else b""))

        # Controls: each output was written, and the statements were seen.
        for n, r in (("first", first), ("second", second)):
            if r["rc"] != 0:
                problems.append("%s run: exit status %s\n%s" % (n, r["rc"], r["log"][-3000:].decode(errors="replace")))
            if b"capturing sample for" not in r["log"]:
                problems.append("%s run: no DEBUG line in the log" % n)
            sent = [json.loads(l) for l in r["samples"].splitlines() if l.strip()]
            texts = [bytes.fromhex(s["TextHex"]) for s in sent]
            if b"SELECT name FROM t1 WHERE id = 1" not in texts:
                problems.append("%s run: no ordinary statement among the samples" % n)
            # Comments named as secrets keep their statements, masked; the
            # statements that merely name password settings keep their
            # texts; the early connection was followed.
            for want in (b"/* app=zqtag pwd=*** */ SELECT name FROM t1 WHERE id = 1",
                         b"SELECT name FROM t1 WHERE id = 2 # pwd=***\n", b"SELECT identified FROM t_ident",
                         b"SET @@session.old_passwords=0", b"SELECT 'zq_early' AS early",
                         b"CREATE TABLE t_idx (password VARCHAR(64), KEY k (password(8)))"):
                if want not in texts:
                    problems.append("%s run: no sample %r" % (n, want))
            for tag in (b"zqtag", b"zqps"):
                if tag not in r["points"]:
                    problems.append("%s run: the tag %r beside a secret one did not reach the aggregator" % (n, tag))
            if b"SELECT name FROM t1 WHERE id = 1" not in r["replay"] or b"sensitive-data" not in r["replay"]:
                problems.append("%s run: zq-replay gave no events: %r" % (n, r["replay"][-2000:]))
            withheld = [s for s in sent if s["TextEmptyReason"] == "sensitive-data"]
            if len(withheld) < 20:
                problems.append("%s run: only %d withheld samples" % (n, len(withheld)))
            if any(s["TextHex"] for s in withheld):
                problems.append("%s run: a withheld sample with a text" % n)
            rows = query_log_rows(r["qlog_path"])
            for want in ("set password for ?@?=password(?)", "select password(?)", "update mysql.global_priv set",
                         "do old_password(?)", "select aes_encrypt(?, ?)", "update user set authentication_string=?",
                         "set @k=?; execute zqk using ?, @k", "insert into t_users (name, password) values"):
                if not any(row[2].startswith(want) for row in rows if len(row) >= 3):
                    problems.append("%s run: no %r family in the query log" % (n, want))
            if b"host.totals.queries.tput" not in r["points"]:
                problems.append("%s run: no points at the aggregator" % n)
        if b"Debug OnRequest" not in second["log"]:
            problems.append("second run: no debug-query lines")
        paths = [rec["path"] for rec in api_records]
        if not any("/profiles/heap" in p for p in paths):
            problems.append("no profile reached the web API: %r" % sorted(set(paths)))
        if not any(p.endswith("/queries") for p in paths):
            problems.append("no query family reached the web API: %r" % sorted(set(paths)))
        print("secrets: %d outputs checked, %d web API requests, %d families" %
              (len(outputs), len(api_records), len(ids)))
    finally:
        if api:
            api.terminate()
            api.wait(timeout=30)
        server.stop()
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    for pr in problems:
        print("FAIL:", pr, file=sys.stderr)
    return 1 if problems else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--listen", required=True)
    p.add_argument("--peer", required=True)
    p.add_argument("--replay", required=True)
    p.add_argument("--keep", action="store_true", help="keep the run directory")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.inside:
        return inside(args)
    if os.geteuid() != 0:
        print("agent_secrets.py needs root (network namespace, live capture)")
        return 77
    argv = [sys.executable, os.path.abspath(__file__), "--inside", "--agent", os.path.abspath(args.agent),
            "--listen", os.path.abspath(args.listen), "--peer", os.path.abspath(args.peer),
            "--replay", os.path.abspath(args.replay)]
    if args.keep:
        argv.append("--keep")
    return subprocess.run(["unshare", "--net", "--"] + argv, timeout=600).returncode


if __name__ == "__main__":
    sys.exit(main())

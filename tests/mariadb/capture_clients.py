#!/usr/bin/python3
"""Records sessions of client libraries that speak the protocol on their own.

The captures of capture.py come from Connector/C clients, PyMySQL,
sysbench and our own raw sessions. The clients here frame, compress and
segment their requests their own way: Node.js mysql2 (from npm, installed
into a scratch folder), PHP's mysqlnd through mysqli and through PDO with
real server-side prepares, Go's go-sql-driver/mysql, MariaDB Connector/J,
and the Go driver's own test suite as a large, varied workload.

Each session runs against the private MariaDB of capture.py (network
namespace, tcpdump on its loopback, general log on), and writes

    NAME.pcap         the capture
    NAME.general.log  the server's general log lines written during it

into tests/fixtures/mysql-clients (or --out). The Go suite's capture and
log are large (some 400 MB and 200 MB, its statements of 32 MiB among
them): they are kept xz-compressed there (go_suite.pcap.xz,
go_suite.general.log.xz, some 400 KB together).

Usage (as root):
    tests/mariadb/capture_clients.py [--out DIR] [--only a,b,...] [--install]

--install first installs the Debian packages of the clients (php-cli,
php-mysql, golang-github-go-sql-driver-mysql-dev, libmariadb-java). The npm
package is installed into a scratch folder outside the tree before the
namespace is entered (the namespace has no route out); so are the Go and
Java programs built. Replaying the captures needs none of this.
"""

import argparse
import lzma
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import capture as base  # noqa: E402

REPO = base.REPO
OUT = os.path.join(REPO, "tests", "fixtures", "mysql-clients")
PORT, USER, PASSWORD = base.PORT, base.USER, base.PASSWORD
USER2, PASSWORD2 = base.USER2, base.PASSWORD2
DEBIAN_PACKAGES = ["php-cli", "php-mysql", "golang-github-go-sql-driver-mysql-dev", "libmariadb-java"]
GO_DRIVER = "/usr/share/gocode/src/github.com/go-sql-driver/mysql"
CONNECTOR_J = "/usr/share/java/mariadb-java-client.jar"

# Tables of the sessions below, beside those of capture.py's set-up.
EXTRA_SQL = """
CREATE DATABASE gotest;
CREATE DATABASE zqalt;
USE zq;
CREATE TABLE items (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40), qty INT, price DOUBLE);
CREATE TABLE docs (id INT PRIMARY KEY, body LONGBLOB);
"""

# One row of every parameter type a client binds: the columns of
# capture.py's ptypes table.
PTYPES_INSERT = ("INSERT INTO ptypes (t, tu, s, m, i, iu, b, bu, f, d, dc, vs, bl, dt, dtm, n) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")

MYSQL2_SESSION = r"""
const mysql = require('mysql2/promise');
const compress = process.argv[2] === 'compress';
(async () => {
  const c = await mysql.createConnection({host: '127.0.0.1', port: %(port)d, user: '%(user)s',
      password: '%(pw)s', database: 'zq', compress});
  await c.query('SELECT id, name FROM t1 WHERE id < 4');
  await c.query("INSERT INTO items (name, qty, price) VALUES ('nut', 10, 0.5), ('bolt', 20, 0.25), ('gear', 3, 12.75)");
  await c.query('INSERT INTO items (name, qty, price) VALUES ?', [[['cog', 1, 2.5], ['pin', 7, 0.125]]]);
  try { await c.query('SELECT * FROM no_such_table'); } catch (e) {}
  try { await c.query('SELEC oops'); } catch (e) {}
  await c.execute('%(ptypes)s',
      [-5, 250, -300, 70000, -2000000, 4000000000, -9000000000, 18000000000, 1.5, 2.25, '12.345',
       "O'Neil \"quoted\"\tand tab", Buffer.from([0, 1, 2, 255]), '2024-01-05', new Date(Date.UTC(2024, 0, 5, 10, 20, 30, 123)), null]);
  await c.execute('SELECT name, qty FROM items WHERE qty > ? AND name <> ?', [2, 'pin']);
  await c.execute('SELECT name, qty FROM items WHERE qty > ? AND name <> ?', [5, 'nut']);
  await c.unprepare('SELECT name, qty FROM items WHERE qty > ? AND name <> ?');
  const st = await c.prepare('UPDATE items SET qty = qty + ? WHERE name = ?');
  await st.execute([1, 'nut']);
  await st.execute([2, 'bolt']);
  st.close();
  try { await c.execute('SELECT * FROM no_such_table WHERE id = ?', [1]); } catch (e) {}
  await c.query('USE zqalt');
  await c.query('SELECT DATABASE()');
  await c.changeUser({user: '%(user2)s', password: '%(pw2)s', database: 'zq'});
  await c.query('SELECT CURRENT_USER(), DATABASE()');
  await c.execute('SELECT COUNT(*) FROM items WHERE price < ?', [1]);
  await c.query("SELECT REPEAT('z', 30000) AS big");
  await c.end();
})().catch((e) => { console.error(e); process.exit(1); });
""" % {"port": PORT, "user": USER, "pw": PASSWORD, "user2": USER2, "pw2": PASSWORD2, "ptypes": PTYPES_INSERT}

PHP_MYSQLI_SESSION = r"""<?php
mysqli_report(MYSQLI_REPORT_OFF);
$flags = ($argv[1] ?? '') === 'compress' ? MYSQLI_CLIENT_COMPRESS : 0;
$c = mysqli_init();
if (!$c->real_connect('127.0.0.1', '%(user)s', '%(pw)s', 'zq', %(port)d, null, $flags)) exit(1);
$c->query('SELECT id, name FROM t1 WHERE id < 4')->free();
$c->query("INSERT INTO items (name, qty, price) VALUES ('nut', 10, 0.5), ('bolt', 20, 0.25)");
$c->query('SELECT * FROM no_such_table');
$s = $c->prepare('%(ptypes)s');
$t = -5; $tu = 250; $sm = -300; $m = 70000; $i = -2000000; $iu = 4000000000; $b = -9000000000; $bu = 9000000000;
$f = 1.5; $d = 2.25; $dc = '12.345'; $vs = "O'Neil \"quoted\"\tand tab"; $bl = "\x00\x01\x02\xff"; $dt = '2024-01-05';
$dtm = '2024-01-05 10:20:30.123456'; $n = null;
$s->bind_param('iiiiiiiiddssbssi', $t, $tu, $sm, $m, $i, $iu, $b, $bu, $f, $d, $dc, $vs, $bl, $dt, $dtm, $n);
$s->send_long_data(12, "\x00\x01\x02\xff");
$s->execute();
$s->close();
$s = $c->prepare('SELECT name, qty FROM items WHERE qty > ? AND name <> ?');
$q = 2; $nm = 'pin';
$s->bind_param('is', $q, $nm);
$s->execute(); $s->get_result()->free();
$q = 5; $nm = 'nut';
$s->execute(); $s->get_result()->free();
$s->close();
$s = $c->prepare('INSERT INTO items (name, qty, price) VALUES (?, ?, ?)');
foreach ([['cog', 1, 2.5], ['pin', 7, 0.125], ['axle', 2, 30.0]] as [$nm, $q, $p]) {
  $s->bind_param('sid', $nm, $q, $p);
  $s->execute();
}
$s->close();
$s = $c->prepare('REPLACE INTO docs (id, body) VALUES (?, ?)');
$id = 1; $body = null;
$s->bind_param('ib', $id, $body);
$s->send_long_data(1, str_repeat('chunk-one ', 100));
$s->send_long_data(1, str_repeat('chunk-two ', 100));
$s->execute();
$s->close();
$s = $c->prepare('SELECT * FROM no_such_table WHERE id = ?');
var_dump($s === false);
$c->select_db('zqalt');
$c->query('SELECT DATABASE()')->free();
$c->change_user('%(user2)s', '%(pw2)s', 'zq');
$c->query('SELECT CURRENT_USER(), DATABASE()')->free();
$c->close();
""" % {"port": PORT, "user": USER, "pw": PASSWORD, "user2": USER2, "pw2": PASSWORD2, "ptypes": PTYPES_INSERT}

PHP_PDO_SESSION = r"""<?php
$opts = [PDO::ATTR_EMULATE_PREPARES => false, PDO::ATTR_ERRMODE => PDO::ERRMODE_SILENT];
if (($argv[1] ?? '') === 'compress') $opts[PDO::MYSQL_ATTR_COMPRESS] = true;
$c = new PDO('mysql:host=127.0.0.1;port=%(port)d;dbname=zq', '%(user)s', '%(pw)s', $opts);
$c->query('SELECT id, name FROM t1 WHERE id < 4')->fetchAll();
$c->exec("INSERT INTO items (name, qty, price) VALUES ('nut', 10, 0.5), ('bolt', 20, 0.25)");
$c->query('SELECT * FROM no_such_table');
$s = $c->prepare('%(ptypes)s');
$s->bindValue(1, -5, PDO::PARAM_INT);
$s->bindValue(2, 250, PDO::PARAM_INT);
$s->bindValue(3, -300, PDO::PARAM_INT);
$s->bindValue(4, 70000, PDO::PARAM_INT);
$s->bindValue(5, -2000000, PDO::PARAM_INT);
$s->bindValue(6, 4000000000, PDO::PARAM_INT);
$s->bindValue(7, -9000000000, PDO::PARAM_INT);
$s->bindValue(8, 9000000000, PDO::PARAM_INT);
$s->bindValue(9, 1.5);
$s->bindValue(10, 2.25);
$s->bindValue(11, '12.345', PDO::PARAM_STR);
$s->bindValue(12, "O'Neil \"quoted\"\tand tab", PDO::PARAM_STR);
$s->bindValue(13, "\x00\x01\x02\xff", PDO::PARAM_LOB);
$s->bindValue(14, '2024-01-05', PDO::PARAM_STR);
$s->bindValue(15, '2024-01-05 10:20:30.123456', PDO::PARAM_STR);
$s->bindValue(16, null, PDO::PARAM_NULL);
$s->execute();
$s = null;
$s = $c->prepare('SELECT name, qty FROM items WHERE qty > ? AND name <> ?');
$s->execute([2, 'pin']); $s->fetchAll();
$s->execute([5, 'nut']); $s->fetchAll();
$s = null;
$s = $c->prepare('INSERT INTO items (name, qty, price) VALUES (?, ?, ?)');
foreach ([['cog', 1, 2.5], ['pin', 7, 0.125], ['axle', 2, 30.0]] as $row) $s->execute($row);
$s = null;
$s = $c->prepare('SELECT * FROM no_such_table WHERE id = ?');
$c->exec('USE zqalt');
$c->query('SELECT DATABASE()')->fetchAll();
$c->exec('USE zq');
$s = $c->prepare('SELECT COUNT(*) FROM items WHERE price < ?');
$s->execute([1]); $s->fetchAll();
$s = null;
$c = null;
""" % {"port": PORT, "user": USER, "pw": PASSWORD, "ptypes": PTYPES_INSERT}

GO_SESSION = r"""package main

import (
	"database/sql"
	"os"
	"time"

	_ "github.com/go-sql-driver/mysql"
)

func must(err error) {
	if err != nil {
		os.Stderr.WriteString(err.Error() + "\n")
		os.Exit(1)
	}
}

func main() {
	db, err := sql.Open("mysql", "%(user)s:%(pw)s@tcp(127.0.0.1:%(port)d)/zq?parseTime=true")
	must(err)
	db.SetMaxOpenConns(1)
	db.SetMaxIdleConns(1)
	defer db.Close()
	rows, err := db.Query("SELECT id, name FROM t1 WHERE id < 4")
	must(err)
	rows.Close()
	_, err = db.Exec("INSERT INTO items (name, qty, price) VALUES ('nut', 10, 0.5), ('bolt', 20, 0.25)")
	must(err)
	_, err = db.Exec("SELECT * FROM no_such_table")
	_, err = db.Exec("%(ptypes)s",
		int8(-5), uint8(250), int16(-300), int32(70000), int32(-2000000), uint32(4000000000),
		int64(-9000000000), uint64(9000000000), float32(1.5), 2.25, "12.345",
		"O'Neil \"quoted\"\tand tab", []byte{0, 1, 2, 255}, time.Date(2024, 1, 5, 0, 0, 0, 0, time.UTC),
		time.Date(2024, 1, 5, 10, 20, 30, 123456000, time.UTC), nil)
	must(err)
	st, err := db.Prepare("SELECT name, qty FROM items WHERE qty > ? AND name <> ?")
	must(err)
	for _, a := range [][]interface{}{{2, "pin"}, {5, "nut"}} {
		rows, err := st.Query(a...)
		must(err)
		rows.Close()
	}
	must(st.Close())
	ins, err := db.Prepare("INSERT INTO items (name, qty, price) VALUES (?, ?, ?)")
	must(err)
	for _, r := range [][]interface{}{{"cog", 1, 2.5}, {"pin", 7, 0.125}, {"axle", true, 30.0}} {
		_, err = ins.Exec(r...)
		must(err)
	}
	must(ins.Close())
	_, err = db.Exec("SELECT * FROM no_such_table WHERE id = ?", 1)
	_, err = db.Exec("USE zqalt")
	must(err)
	rows, err = db.Query("SELECT DATABASE()")
	must(err)
	rows.Close()
	_, err = db.Exec("USE zq")
	must(err)
	var n int
	must(db.QueryRow("SELECT COUNT(*) FROM items WHERE price < ?", 1).Scan(&n))
}
""" % {"port": PORT, "user": USER, "pw": PASSWORD, "ptypes": PTYPES_INSERT}

JAVA_SESSION = r"""import java.math.BigDecimal;
import java.sql.*;

public class Session {
  public static void main(String[] args) throws Exception {
    boolean compress = args.length > 0 && args[0].equals("compress");
    String url = "jdbc:mariadb://127.0.0.1:%(port)d/zq?useServerPrepStmts=true&cachePrepStmts=false"
        + (compress ? "&useCompression=true" : "");
    try (Connection c = DriverManager.getConnection(url, "%(user)s", "%(pw)s")) {
      try (Statement s = c.createStatement()) {
        s.executeQuery("SELECT id, name FROM t1 WHERE id < 4").close();
        s.executeUpdate("INSERT INTO items (name, qty, price) VALUES ('nut', 10, 0.5), ('bolt', 20, 0.25)");
        try { s.executeQuery("SELECT * FROM no_such_table"); } catch (SQLException e) { }
        s.addBatch("INSERT INTO items (name, qty, price) VALUES ('cog', 1, 2.5)");
        s.addBatch("INSERT INTO items (name, qty, price) VALUES ('pin', 7, 0.125)");
        s.executeBatch();
      }
      try (PreparedStatement p = c.prepareStatement("%(ptypes)s")) {
        p.setByte(1, (byte) -5);
        p.setShort(2, (short) 250);
        p.setShort(3, (short) -300);
        p.setInt(4, 70000);
        p.setInt(5, -2000000);
        p.setLong(6, 4000000000L);
        p.setLong(7, -9000000000L);
        p.setBigDecimal(8, new BigDecimal("18000000000"));
        p.setFloat(9, 1.5f);
        p.setDouble(10, 2.25);
        p.setBigDecimal(11, new BigDecimal("12.345"));
        p.setString(12, "O'Neil \"quoted\"\tand tab");
        p.setBytes(13, new byte[] {0, 1, 2, (byte) 255});
        p.setDate(14, Date.valueOf("2024-01-05"));
        p.setTimestamp(15, Timestamp.valueOf("2024-01-05 10:20:30.123456"));
        p.setNull(16, Types.INTEGER);
        p.executeUpdate();
      }
      try (PreparedStatement p = c.prepareStatement("SELECT name, qty FROM items WHERE qty > ? AND name <> ?")) {
        p.setInt(1, 2); p.setString(2, "pin"); p.executeQuery().close();
        p.setInt(1, 5); p.setString(2, "nut"); p.executeQuery().close();
      }
      try (PreparedStatement p = c.prepareStatement("INSERT INTO items (name, qty, price) VALUES (?, ?, ?)")) {
        p.setString(1, "axle"); p.setInt(2, 2); p.setDouble(3, 30.0); p.addBatch();
        p.setString(1, "gear"); p.setInt(2, 3); p.setDouble(3, 12.75); p.addBatch();
        p.executeBatch();
      }
      try (PreparedStatement p = c.prepareStatement("REPLACE INTO docs (id, body) VALUES (?, ?)")) {
        p.setInt(1, 1);
        p.setBinaryStream(2, new java.io.ByteArrayInputStream("streamed body ".repeat(200).getBytes()));
        p.executeUpdate();
      }
      try (PreparedStatement p = c.prepareStatement("SELECT * FROM no_such_table WHERE id = ?")) {
        p.setInt(1, 1); p.executeQuery();
      } catch (SQLException e) { }
      c.setCatalog("zqalt");
      try (Statement s = c.createStatement()) { s.executeQuery("SELECT DATABASE()").close(); }
      c.setCatalog("zq");
      try (PreparedStatement p = c.prepareStatement("SELECT COUNT(*) FROM items WHERE price < ?")) {
        p.setInt(1, 1); p.executeQuery().close();
      }
    }
  }
}
""" % {"port": PORT, "user": USER, "pw": PASSWORD, "ptypes": PTYPES_INSERT}


def log(*a):
    print("capture_clients:", *a, file=sys.stderr, flush=True)


def install_packages():
    missing = [p for p in DEBIAN_PACKAGES
               if subprocess.run(["dpkg", "-s", p], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode]
    if missing:
        base.run(["apt-get", "update"], timeout=600, stdout=subprocess.DEVNULL)
        base.run(["apt-get", "install", "-y", "--no-install-recommends"] + missing, timeout=1200,
                 stdout=subprocess.DEVNULL, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def prepare(scratch):
    """Everything that needs the network or a compiler, done before the
    namespace: the npm package, the Go programs, the Java class. Returns
    the clients available."""
    have = set()
    node = os.path.join(scratch, "node")
    os.makedirs(node)
    with open(os.path.join(node, "session.js"), "w") as f:
        f.write(MYSQL2_SESSION)
    if subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--silent", "mysql2@3"], cwd=node,
                      timeout=300, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
        have.add("mysql2")
    php = os.path.join(scratch, "php")
    os.makedirs(php)
    for name, text in (("mysqli.php", PHP_MYSQLI_SESSION), ("pdo.php", PHP_PDO_SESSION)):
        with open(os.path.join(php, name), "w") as f:
            f.write(text)
    if shutil.which("php"):
        mods = subprocess.run(["php", "-m"], stdout=subprocess.PIPE, timeout=30).stdout.decode()
        if "mysqli" in mods:
            have.add("mysqli")
        if "pdo_mysql" in mods:
            have.add("pdo")
    if os.path.isdir(GO_DRIVER) and shutil.which("go"):
        gopath = os.path.join(scratch, "go")
        pkg = os.path.join(gopath, "src", "github.com", "go-sql-driver", "mysql")
        shutil.copytree(GO_DRIVER, pkg, symlinks=True)
        # Its one test that dials an address outside this machine.
        os.unlink(os.path.join(pkg, "connector_test.go"))
        env = dict(os.environ, GOPATH=gopath + ":/usr/share/gocode", GO111MODULE="off",
                   GOCACHE=os.path.join(scratch, "gocache"), GOFLAGS="")
        main = os.path.join(gopath, "src", "zqsession")
        os.makedirs(main)
        with open(os.path.join(main, "main.go"), "w") as f:
            f.write(GO_SESSION)
        ok = subprocess.run(["go", "build", "-o", os.path.join(scratch, "go-session"), "zqsession"], cwd=main,
                            env=env, timeout=600).returncode == 0
        ok_suite = subprocess.run(["go", "test", "-c", "-o", os.path.join(scratch, "go-suite"), "."], cwd=pkg,
                                  env=env, timeout=600).returncode == 0
        if ok:
            have.add("go")
        if ok_suite:
            have.add("go_suite")
    if os.path.exists(CONNECTOR_J) and shutil.which("javac"):
        java = os.path.join(scratch, "java")
        os.makedirs(java)
        with open(os.path.join(java, "Session.java"), "w") as f:
            f.write(JAVA_SESSION)
        if subprocess.run(["javac", "-cp", CONNECTOR_J, "Session.java"], cwd=java, timeout=300).returncode == 0:
            have.add("connector_j")
    return have


def clients(scratch):
    """name: (client kind, argv list of the session's programs)."""
    node = ["node", os.path.join(scratch, "node", "session.js")]
    php = os.path.join(scratch, "php")
    java = ["java", "-cp", CONNECTOR_J + ":" + os.path.join(scratch, "java"), "Session"]
    suite_env = {"MYSQL_TEST_USER": USER, "MYSQL_TEST_PASS": PASSWORD, "MYSQL_TEST_PROT": "tcp",
                 "MYSQL_TEST_ADDR": "127.0.0.1:%d" % PORT, "MYSQL_TEST_DBNAME": "gotest"}
    return [
        ("mysql2", "mysql2", [node]),
        ("mysql2_compressed", "mysql2", [node + ["compress"]]),
        ("php_mysqli", "mysqli", [["php", os.path.join(php, "mysqli.php")]]),
        ("php_mysqli_compressed", "mysqli", [["php", os.path.join(php, "mysqli.php"), "compress"]]),
        ("php_pdo", "pdo", [["php", os.path.join(php, "pdo.php")]]),
        ("php_pdo_compressed", "pdo", [["php", os.path.join(php, "pdo.php"), "compress"]]),
        ("go_driver", "go", [[os.path.join(scratch, "go-session")]]),
        ("connector_j", "connector_j", [java]),
        ("connector_j_compressed", "connector_j", [java + ["compress"]]),
        # The driver's own tests, one at a time (-test.p is not a flag of a
        # test binary; -test.parallel bounds the parallel subtests).
        ("go_suite", "go_suite", [[os.path.join(scratch, "go-suite"), "-test.parallel=1", "-test.count=1"]],
         suite_env),
    ]


def inside(args):
    base.run(["ip", "link", "set", "lo", "up", "mtu", str(base.MTU)])
    root = tempfile.mkdtemp(prefix="zq-mariadb-")
    os.chmod(root, 0o755)
    server = base.Server(root)
    have = set(args.have.split(","))
    wanted = set(args.only.split(",")) if args.only else None
    try:
        server.start()
        server.admin_sql(base.SETUP_SQL + EXTRA_SQL)
        os.makedirs(args.out, exist_ok=True)
        for name, kind, programs, *env in clients(args.scratch):
            if wanted and name not in wanted:
                continue
            if kind not in have:
                log("skipping", name, "(client not available)")
                continue
            pcap = os.path.join(args.out, name + ".pcap")
            start = server.log_size()
            cap = base.Capture(pcap, "lo")
            try:
                for argv in programs:
                    r = subprocess.run(argv, timeout=1200, env=dict(os.environ, **(env[0] if env else {})),
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    if r.returncode != 0:
                        log(name, "client exited", r.returncode, r.stdout.decode(errors="replace")[-3000:])
            finally:
                cap.stop()
            time.sleep(0.1)
            with open(os.path.join(args.out, name + ".general.log"), "wb") as f:
                f.write(server.log_since(start))
            log("%-24s %9d bytes" % (name, os.path.getsize(pcap)))
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)


def compress(path):
    with open(path, "rb") as f, lzma.open(path + ".xz", "wb", preset=9) as g:
        shutil.copyfileobj(f, g, 1 << 20)
    os.unlink(path)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", default=OUT)
    p.add_argument("--only", default="")
    p.add_argument("--install", action="store_true", help="install the clients' Debian packages first")
    p.add_argument("--keep-suite-plain", action="store_true", help="leave the Go suite's files uncompressed")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--scratch", default="", help=argparse.SUPPRESS)
    p.add_argument("--have", default="", help=argparse.SUPPRESS)
    args = p.parse_args()
    args.out = os.path.abspath(args.out)
    if args.inside:
        inside(args)
        return
    if os.geteuid() != 0:
        raise SystemExit("capture_clients.py needs root (network namespace, tcpdump)")
    if args.install:
        install_packages()
    scratch = tempfile.mkdtemp(prefix="zq-clients-")
    os.chmod(scratch, 0o755)
    try:
        have = prepare(scratch)
        log("clients available:", ", ".join(sorted(have)) or "none")
        argv = [sys.executable, os.path.abspath(__file__), "--inside", "--out", args.out,
                "--scratch", scratch, "--have", ",".join(sorted(have))]
        if args.only:
            argv += ["--only", args.only]
        rc = subprocess.run(["unshare", "--net", "--"] + argv, timeout=3600).returncode
        for suite in (os.path.join(args.out, "go_suite.pcap"), os.path.join(args.out, "go_suite.general.log")):
            if rc == 0 and os.path.exists(suite) and not args.keep_suite_plain:
                compress(suite)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(rc)


if __name__ == "__main__":
    main()

/*
 * A MariaDB C API client for the capture script: server-side prepared
 * statements with every parameter type the C API binds, long data, a
 * read-only cursor fetched row by row, statement reset and close, a change
 * of user and a connection reset.
 *
 * Usage: ps_client HOST PORT USER PASSWORD DB MODE [USER2 PASSWORD2 | SECRET]
 *   MODE types       every parameter type, long data, cursor, reset, close
 *   MODE changeuser  COM_CHANGE_USER to USER2, then COM_RESET_CONNECTION
 *   MODE timetypes   TIME, YEAR and TIMESTAMP parameters
 *   MODE longdata    long data of many segments, then of a few bytes
 *   MODE secrets     statements whose parameters are passwords or keys,
 *                    each starting with SECRET; failures are only
 *                    reported, the statements' bytes are what counts
 * Exits 1 on the first failed call, naming it (in the other modes).
 */
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static MYSQL *db;

static void die(const char *what, const char *err) {
  fprintf(stderr, "ps_client: %s: %s\n", what, err);
  exit(1);
}

static void query(const char *sql) {
  if (mysql_query(db, sql)) die(sql, mysql_error(db));
  MYSQL_RES *r = mysql_store_result(db);
  if (r) mysql_free_result(r);
}

static MYSQL_STMT *prepare(const char *sql) {
  MYSQL_STMT *st = mysql_stmt_init(db);
  if (!st) die("stmt_init", mysql_error(db));
  if (mysql_stmt_prepare(st, sql, (unsigned long)strlen(sql))) die(sql, mysql_stmt_error(st));
  return st;
}

static void bind_one(MYSQL_BIND *b, enum enum_field_types t, void *v, unsigned long len, my_bool uns) {
  memset(b, 0, sizeof *b);
  b->buffer_type = t;
  b->buffer = v;
  b->buffer_length = len;
  b->is_unsigned = uns;
}

static void types(void) {
  signed char t = -5;
  unsigned char tu = 250;
  short s = -30000;
  int m = -8000000; /* MEDIUMINT column; the C API binds no INT24 parameters */
  int i = -2000000000;
  unsigned int iu = 4000000000u;
  long long b = -9000000000000000000LL;
  unsigned long long bu = 18000000000000000000ULL;
  float f = 1000000.0f;
  double d = 0.00001;
  char dec[] = "1234.567";
  char vs[] = "O'Neil \"quoted\"\ttab";
  char bl[] = "\x01\x02\xff binary";
  MYSQL_TIME dt, dtm;
  my_bool isnull = 1;
  memset(&dt, 0, sizeof dt);
  dt.year = 2024; dt.month = 1; dt.day = 5; dt.time_type = MYSQL_TIMESTAMP_DATE;
  memset(&dtm, 0, sizeof dtm);
  dtm.year = 2024; dtm.month = 12; dtm.day = 31; dtm.hour = 23; dtm.minute = 59; dtm.second = 58;
  dtm.second_part = 123456; dtm.time_type = MYSQL_TIMESTAMP_DATETIME;

  MYSQL_STMT *st = prepare("INSERT INTO ptypes (t, tu, s, m, i, iu, b, bu, f, d, dc, vs, bl, dt, dtm, n) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  MYSQL_BIND p[16];
  bind_one(&p[0], MYSQL_TYPE_TINY, &t, 0, 0);
  bind_one(&p[1], MYSQL_TYPE_TINY, &tu, 0, 1);
  bind_one(&p[2], MYSQL_TYPE_SHORT, &s, 0, 0);
  bind_one(&p[3], MYSQL_TYPE_LONG, &m, 0, 0);
  bind_one(&p[4], MYSQL_TYPE_LONG, &i, 0, 0);
  bind_one(&p[5], MYSQL_TYPE_LONG, &iu, 0, 1);
  bind_one(&p[6], MYSQL_TYPE_LONGLONG, &b, 0, 0);
  bind_one(&p[7], MYSQL_TYPE_LONGLONG, &bu, 0, 1);
  bind_one(&p[8], MYSQL_TYPE_FLOAT, &f, 0, 0);
  bind_one(&p[9], MYSQL_TYPE_DOUBLE, &d, 0, 0);
  bind_one(&p[10], MYSQL_TYPE_NEWDECIMAL, dec, strlen(dec), 0);
  bind_one(&p[11], MYSQL_TYPE_STRING, vs, strlen(vs), 0);
  bind_one(&p[12], MYSQL_TYPE_BLOB, bl, sizeof bl - 1, 0);
  bind_one(&p[13], MYSQL_TYPE_DATE, &dt, sizeof dt, 0);
  bind_one(&p[14], MYSQL_TYPE_DATETIME, &dtm, sizeof dtm, 0);
  bind_one(&p[15], MYSQL_TYPE_LONG, &i, 0, 0);
  p[15].is_null = &isnull;
  if (mysql_stmt_bind_param(st, p)) die("bind types", mysql_stmt_error(st));
  if (mysql_stmt_execute(st)) die("execute types", mysql_stmt_error(st));
  /* The second execute reuses the types the first one sent. */
  t = 7;
  if (mysql_stmt_execute(st)) die("execute types again", mysql_stmt_error(st));
  mysql_stmt_close(st);

  /* Long data: the blob goes in two COM_STMT_SEND_LONG_DATA pieces. */
  st = prepare("INSERT INTO ptypes (i, bl) VALUES (?, ?)");
  int id = 99;
  MYSQL_BIND q[2];
  bind_one(&q[0], MYSQL_TYPE_LONG, &id, 0, 0);
  bind_one(&q[1], MYSQL_TYPE_BLOB, NULL, 0, 0);
  if (mysql_stmt_bind_param(st, q)) die("bind long", mysql_stmt_error(st));
  if (mysql_stmt_send_long_data(st, 1, "first half ", 11)) die("long data 1", mysql_stmt_error(st));
  if (mysql_stmt_send_long_data(st, 1, "second half", 11)) die("long data 2", mysql_stmt_error(st));
  if (mysql_stmt_execute(st)) die("execute long", mysql_stmt_error(st));
  if (mysql_stmt_reset(st)) die("reset", mysql_stmt_error(st));
  mysql_stmt_close(st);

  /* A read-only cursor, one row per COM_STMT_FETCH. */
  st = prepare("SELECT id, name FROM t1 WHERE id < ?");
  unsigned long cursor = CURSOR_TYPE_READ_ONLY, prefetch = 1;
  mysql_stmt_attr_set(st, STMT_ATTR_CURSOR_TYPE, &cursor);
  mysql_stmt_attr_set(st, STMT_ATTR_PREFETCH_ROWS, &prefetch);
  int lim = 4;
  MYSQL_BIND c[1];
  bind_one(&c[0], MYSQL_TYPE_LONG, &lim, 0, 0);
  if (mysql_stmt_bind_param(st, c)) die("bind cursor", mysql_stmt_error(st));
  if (mysql_stmt_execute(st)) die("execute cursor", mysql_stmt_error(st));
  int rid = 0;
  char name[64];
  unsigned long nlen = 0;
  MYSQL_BIND r[2];
  bind_one(&r[0], MYSQL_TYPE_LONG, &rid, 0, 0);
  bind_one(&r[1], MYSQL_TYPE_STRING, name, sizeof name, 0);
  r[1].length = &nlen;
  if (mysql_stmt_bind_result(st, r)) die("bind result", mysql_stmt_error(st));
  while (mysql_stmt_fetch(st) == 0) {
  }
  mysql_stmt_close(st);
}

static void timetypes(void) {
  MYSQL_TIME tm, ts;
  short year = 2024;
  memset(&tm, 0, sizeof tm);
  tm.neg = 1; tm.hour = 12; tm.minute = 34; tm.second = 56; tm.second_part = 789;
  tm.time_type = MYSQL_TIMESTAMP_TIME;
  memset(&ts, 0, sizeof ts);
  ts.year = 2023; ts.month = 6; ts.day = 7; ts.hour = 8; ts.minute = 9; ts.second = 10;
  ts.time_type = MYSQL_TIMESTAMP_DATETIME;
  MYSQL_STMT *st = prepare("SELECT ?, ?, ?");
  MYSQL_BIND p[3];
  bind_one(&p[0], MYSQL_TYPE_TIME, &tm, sizeof tm, 0);
  bind_one(&p[1], MYSQL_TYPE_YEAR, &year, 0, 0);
  bind_one(&p[2], MYSQL_TYPE_TIMESTAMP, &ts, sizeof ts, 0);
  if (mysql_stmt_bind_param(st, p)) die("bind time types", mysql_stmt_error(st));
  if (mysql_stmt_execute(st)) die("execute time types", mysql_stmt_error(st));
  mysql_stmt_store_result(st);
  mysql_stmt_close(st);
}

static void longdata(void) {
  static char big[20000];
  memset(big, 'x', sizeof big);
  int id = 5;
  MYSQL_STMT *st = prepare("SELECT LENGTH(?), ?");
  MYSQL_BIND q[2];
  bind_one(&q[0], MYSQL_TYPE_BLOB, NULL, 0, 0);
  bind_one(&q[1], MYSQL_TYPE_LONG, &id, 0, 0);
  if (mysql_stmt_bind_param(st, q)) die("bind long", mysql_stmt_error(st));
  /* One piece of many segments: its execute is too long to rebuild. */
  if (mysql_stmt_send_long_data(st, 0, big, sizeof big)) die("long data big", mysql_stmt_error(st));
  if (mysql_stmt_execute(st)) die("execute long big", mysql_stmt_error(st));
  mysql_stmt_store_result(st);
  mysql_stmt_free_result(st);
  /* Two short pieces: the execute renders with them. */
  id = 6;
  if (mysql_stmt_send_long_data(st, 0, "short ", 6)) die("long data 1", mysql_stmt_error(st));
  if (mysql_stmt_send_long_data(st, 0, "pieces", 6)) die("long data 2", mysql_stmt_error(st));
  if (mysql_stmt_execute(st)) die("execute long short", mysql_stmt_error(st));
  mysql_stmt_store_result(st);
  mysql_stmt_close(st);
  query("SELECT 1");
}

/* Prepares and runs one statement with string parameters, twice: with
 * new types, then with the types the first execute sent. */
static void run_secret(const char *sql, const char *a, const char *b) {
  MYSQL_STMT *st = mysql_stmt_init(db);
  if (!st || mysql_stmt_prepare(st, sql, (unsigned long)strlen(sql))) {
    fprintf(stderr, "ps_client: %s: %s\n", sql, st ? mysql_stmt_error(st) : "init");
    if (st) mysql_stmt_close(st);
    return;
  }
  MYSQL_BIND p[2];
  bind_one(&p[0], MYSQL_TYPE_STRING, (void *)a, strlen(a), 0);
  if (b) bind_one(&p[1], MYSQL_TYPE_STRING, (void *)b, strlen(b), 0);
  if (mysql_stmt_bind_param(st, p)) fprintf(stderr, "ps_client: bind %s: %s\n", sql, mysql_stmt_error(st));
  for (int i = 0; i < 2; ++i) {
    if (mysql_stmt_execute(st)) {
      fprintf(stderr, "ps_client: execute %s: %s\n", sql, mysql_stmt_error(st));
    } else {
      mysql_stmt_store_result(st);
      mysql_stmt_free_result(st);
    }
  }
  mysql_stmt_close(st);
}

static void secrets(const char *pw) {
  char one[128], two[128], three[128], key[128], column[128], comment[256];
  snprintf(one, sizeof one, "%sBinaryPassword", pw);
  snprintf(two, sizeof two, "%sBinaryOld", pw);
  snprintf(three, sizeof three, "%sBinaryPriv", pw);
  snprintf(key, sizeof key, "%sBinaryKey", pw);
  snprintf(column, sizeof column, "%sBinaryColumn", pw);
  /* Keys and application passwords as parameters. */
  run_secret("SELECT AES_ENCRYPT('data', ?)", key, NULL);
  run_secret("SELECT AES_DECRYPT(AES_ENCRYPT('data', ?), ?)", key, key);
  run_secret("SELECT DES_ENCRYPT('data', ?), ENCODE('data', ?)", key, key);
  run_secret("SELECT id FROM zq.t_users WHERE name = ? AND password = ?", "bob", column);
  run_secret("INSERT INTO zq.t_users (name, pwd) VALUES (?, ?)", "bob", column);
  run_secret("UPDATE zq.t_users SET `passwd` = ? WHERE name = ?", column, "bob");
  /* A secret in the prepared text's comment: masked there, the executes
   * rebuilt from the masked text. */
  snprintf(comment, sizeof comment, "/* app=zqps pwd=%sBinaryComment */ SELECT name FROM zq.t1 WHERE id = ?", pw);
  run_secret(comment, "1", NULL);
  run_secret("SELECT PASSWORD(?)", one, NULL);
  run_secret("DO OLD_PASSWORD(?)", two, NULL);
  run_secret("SET STATEMENT max_statement_time = 10 FOR SELECT PASSWORD(?)", one, NULL);
  run_secret("UPDATE mysql.global_priv SET Priv = JSON_SET(Priv, '$.authentication_string', ?) WHERE User = ?",
             three, "zqnobody");
  run_secret("INSERT INTO mysql.servers (Server_name, Host, Db, Username, Password, Port, Socket, Wrapper, Owner) "
             "VALUES ('zqbin', 'h', 'd', 'u', ?, 0, '', 'mysql', ?)",
             three, "");
  query("DELETE FROM mysql.servers WHERE Server_name = 'zqbin'");
  /* The password as long data: the execute is rebuilt from the pieces. */
  MYSQL_STMT *st = prepare("SELECT PASSWORD(?)");
  MYSQL_BIND q[1];
  bind_one(&q[0], MYSQL_TYPE_BLOB, NULL, 0, 0);
  if (mysql_stmt_bind_param(st, q)) die("bind long", mysql_stmt_error(st));
  if (mysql_stmt_send_long_data(st, 0, pw, strlen(pw))) die("long data 1", mysql_stmt_error(st));
  if (mysql_stmt_send_long_data(st, 0, "LongData", 8)) die("long data 2", mysql_stmt_error(st));
  if (mysql_stmt_execute(st)) die("execute long data", mysql_stmt_error(st));
  mysql_stmt_store_result(st);
  mysql_stmt_close(st);
  query("SELECT 1");
}

int main(int argc, char **argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: ps_client HOST PORT USER PASSWORD DB MODE [USER2 PASSWORD2 | SECRET]\n");
    return 2;
  }
  db = mysql_init(NULL);
  my_bool off = 0;
  mysql_options(db, MYSQL_OPT_SSL_ENFORCE, &off);
  unsigned int nossl = 0;
  mysql_options(db, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &nossl);
  if (!mysql_real_connect(db, argv[1], argv[3], argv[4], argv[5], (unsigned)atoi(argv[2]), NULL, 0)) {
    die("connect", mysql_error(db));
  }
  const char *mode = argv[6];
  if (strcmp(mode, "types") == 0) {
    types();
  } else if (strcmp(mode, "timetypes") == 0) {
    timetypes();
  } else if (strcmp(mode, "longdata") == 0) {
    longdata();
  } else if (strcmp(mode, "secrets") == 0 && argc >= 8) {
    secrets(argv[7]);
  } else if (strcmp(mode, "changeuser") == 0 && argc >= 9) {
    query("SELECT 1");
    if (mysql_change_user(db, argv[7], argv[8], argv[5])) die("change user", mysql_error(db));
    query("SELECT CURRENT_USER()");
    if (mysql_reset_connection(db)) die("reset connection", mysql_error(db));
    query("SELECT 2");
  } else {
    die("mode", mode);
  }
  mysql_close(db);
  return 0;
}

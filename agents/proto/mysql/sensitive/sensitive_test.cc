#include "agents/proto/mysql/sensitive/sensitive.h"

#include <gtest/gtest.h>

#include <string>

#include "agents/proto/mysql/sensitive/literal_mask.h"

namespace zq::agents::proto::mysql::sensitive {
namespace {

TEST(Sensitive, Table) {
  struct Case {
    const char* verb;
    const char* digest;
    bool want;
  } cases[] = {
      {"set", "set password = ?", true},
      {"set", "set password for ? = password(?)", true},
      {"set", "set names ?", false},
      {"alter", "alter user ? identified by ?", true},
      {"alter", "alter table t add column password int", false},
      {"create", "create user ? identified by ?", true},
      {"create", "create table t (password varchar(?))", false},
      {"select", "select password from users", false},
      {"grant", "grant all on *.* to ? identified by ?", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryTextMayContainSensitiveData(c.verb, c.digest), c.want) << c.verb << " / " << c.digest;
  }
}

// Statement texts as clients send them: every statement that carries a
// secret, alone or anywhere in a multi-statement text, and ordinary ones
// that merely name passwords.
TEST(Sensitive, TextsCarryingSecrets) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"SET PASSWORD = 'hunter2'", true},
      {"set pAsSwOrD = 'hunter2'", true},
      {"grant all on *.* to u IdEnTiFiEd by 'hunter2'", true},
      {"set password for 'u'@'%' = PASSWORD('hunter2')", true},
      {"CREATE USER 'u'@'%' IDENTIFIED BY 'hunter2'", true},
      {"CREATE OR REPLACE USER u IDENTIFIED VIA ed25519 USING PASSWORD('hunter2')", true},
      {"create user if not exists u@h identified by 'pw'", true},
      {"ALTER USER u IDENTIFIED WITH caching_sha2_password BY 'hunter2'", true},
      {"GRANT ALL ON *.* TO 'u'@'%' IDENTIFIED BY 'hunter2'", true},
      {"grant select on db.* to u identified by password '*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19'", true},
      {"SELECT 1; SET PASSWORD = PASSWORD('hunter2')", true},
      {"SELECT 1;SET PASSWORD='hunter2'; SELECT 2", true},
      {"UPDATE t SET a = 1; GRANT ALL ON db.* TO u IDENTIFIED BY 'hunter2'", true},
      {"CHANGE MASTER TO MASTER_HOST='db1', MASTER_USER='repl', MASTER_PASSWORD='hunter2'", true},
      {"CHANGE REPLICATION SOURCE TO SOURCE_HOST='db1', SOURCE_PASSWORD='hunter2'", true},
      {"START SLAVE USER='repl' PASSWORD='hunter2'", true},
      {"CREATE SERVER s FOREIGN DATA WRAPPER mysql OPTIONS (HOST 'h', USER 'u', PASSWORD 'hunter2')", true},
      {"ALTER SERVER s OPTIONS (PASSWORD 'hunter2')", true},
      {"EXECUTE IMMEDIATE 'SET PASSWORD = PASSWORD(\"hunter2\")'", true},
      {"PREPARE s FROM 'CREATE USER u IDENTIFIED BY \\'hunter2\\''", true},
      {"/*!80000 SET PASSWORD = 'hunter2' */", true},
      {"/* note */ SET PASSWORD = 'hunter2'", true},
      {"SELECT 'a;b'; SET PASSWORD = 'hunter2'", true},
      {"SELECT 1", false},
      {"SELECT password FROM users WHERE id = 1", false},
      {"CREATE TABLE t (password VARCHAR(10))", false},
      {"SELECT * FROM t WHERE note = 'password reset; identified by mail'", false},
      {"UPDATE users SET password_hash = 'x' WHERE id = 2", false},
      {"INSERT INTO t (identified_at) VALUES (NOW())", false},
      {"SELECT 1 -- SET PASSWORD = 'x'", false},
      {"SELECT 1 /* CREATE USER u IDENTIFIED BY 'x' */", false},
      {"SET NAMES utf8mb4; SELECT 'password'", false},
      {"", false},
      // Password functions: their argument is the password, in any statement.
      {"SELECT PASSWORD('hunter2')", true},
      {"select old_password ( 'hunter2' )", true},
      {"DO PASSWORD('hunter2')", true},
      {"SELECT PASSWORD(?)", true},  // a prepared text: its executes carry the value
      {"UPDATE t SET pw = PASSWORD('hunter2') WHERE id = 1", true},
      {"INSERT INTO t VALUES (1, OLD_PASSWORD('hunter2'))", true},
      {"SELECT ED25519_PASSWORD('hunter2')", true},
      {"SELECT PASSWORD /* why */ ('hunter2')", true},
      {"SELECT 1; DO PASSWORD('hunter2')", true},
      {"SELECT password, old_password FROM t WHERE password = 'x'", false},
      // Writes of the account tables carry hashes or plugin data.
      {"UPDATE mysql.user SET authentication_string = '*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19' WHERE User = 'u'",
       true},
      {"update `mysql` . `user` set Password = 'x'", true},
      {"INSERT INTO mysql.global_priv VALUES ('%', 'u', '{\"authentication_string\":\"*2470C0\"}')", true},
      {"REPLACE INTO mysql.servers (Server_name, Password) VALUES ('s', 'hunter2')", true},
      {"INSERT INTO mysql.user SELECT * FROM backup_users", true},
      {"USE mysql; UPDATE user SET authentication_string = 'x'", true},
      {"use `mysql`; insert into global_priv values ('%', 'u', '{}')", true},
      {"SELECT User, Host FROM mysql.user", false},
      {"SELECT REPLACE(User, 'a', 'b') FROM mysql.user", false},
      {"UPDATE app.user SET name = 'x'", false},
      {"UPDATE user SET name = 'x'", false},  // not in the mysql schema
      {"USE mysql; USE app; UPDATE user SET name = 'x'", false},
      // SET STATEMENT ... FOR runs the statement behind FOR.
      {"SET STATEMENT max_statement_time = 10 FOR CREATE USER u IDENTIFIED BY 'hunter2'", true},
      {"SET STATEMENT sql_mode = '' FOR SELECT PASSWORD('hunter2')", true},
      {"SET STATEMENT max_statement_time = 10 FOR UPDATE mysql.user SET Password = 'x'", true},
      {"SET STATEMENT max_statement_time = 10 FOR CHANGE MASTER TO MASTER_PASSWORD = 'hunter2'", true},
      {"SET STATEMENT old_passwords = 0 FOR SELECT 1", false},
      // MariaDB's versioned comments are code to it.
      {"/*M!100100 SET PASSWORD = 'hunter2' */", true},
      // Under NO_BACKSLASH_ESCAPES a backslash ends no literal early: what
      // follows may be a statement of its own.
      {"SELECT 'C:\\'; CREATE USER 'u'@'%' IDENTIFIED BY 'S3cr3t'", true},
      {"SELECT 'a\\', PASSWORD('S3cr3t')", true},
      {"SELECT 'C:\\'; UPDATE mysql.user SET Password = 'x'", true},
      // Under ANSI_QUOTES a double-quoted name takes no escapes while
      // string literals still do.
      {"SELECT \"\\\"; SELECT '\\''; SET PASSWORD = 'x'", true},
      {"SELECT 'C:\\', \"password\\\" FROM t", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TextMayCarrySecret(c.text), c.want) << c.text;
}

// The key words are looked for sixteen positions at a time (a short text
// in one padded block, the last block of a long one overlapping the one
// before): a statement that carries a secret is found wherever its key
// word stands, across each block edge and up to the text's last byte.
TEST(Sensitive, KeyWordAtEveryOffset) {
  const char* statements[] = {"SET PASSWORD = 'x'", "SET PASSWORD", "CREATE USER u IDENTIFIED BY 'x'",
                              "UPDATE mysql.user SET a = 1", "update MYSQL.user set a=1"};
  for (const char* s : statements) {
    for (size_t lead = 0; lead <= 40; ++lead) {
      for (size_t trail : {0, 1, 2, 15, 16, 17}) {
        const std::string t = std::string(lead, ' ') + s + std::string(trail, ' ');
        EXPECT_TRUE(TextMayCarrySecret(t)) << lead << " + " << trail << ": " << s;
      }
    }
  }
}

// The connection's current database is the schema of unqualified tables.
TEST(Sensitive, CurrentDatabase) {
  EXPECT_TRUE(TextMayCarrySecret("UPDATE user SET authentication_string = 'x'", "mysql"));
  EXPECT_TRUE(TextMayCarrySecret("insert into servers values ('s', 'h', 'db', 'u', 'pw', 0, '', 'mysql', '')", "MySQL"));
  EXPECT_FALSE(TextMayCarrySecret("UPDATE user SET authentication_string = 'x'", "app"));
  EXPECT_FALSE(TextMayCarrySecret("SELECT * FROM user", "mysql"));
  EXPECT_FALSE(TextMayCarrySecret("UPDATE user SET a = 1", "mysql_archive"));
  EXPECT_FALSE(TextMayCarrySecret("USE app; UPDATE user SET a = 1", "mysql"));
  EXPECT_FALSE(TextMayCarrySecret("UPDATE other.user SET a = 1", "mysql"));
}

// Which bytes a withheld statement's digest may see: none that any reading
// of backslashes and double quotes puts into a string literal.
TEST(Sensitive, MaskLiterals) {
  struct Case {
    const char* text;
    bool ansi;
    // The masked text up to where only blanks follow; null: every reading
    // agrees with the digester's.
    const char* maskedHead;
  } cases[] = {
      {"CREATE USER 'u'@'%' IDENTIFIED BY 'S3cr3t'", false, nullptr},
      {"SET PASSWORD = 'it''s'", false, nullptr},
      {"SET PASSWORD = 'a\\\\b'", false, nullptr},  // an escaped backslash closes alike
      // Everything from the first quote on is a literal under one reading
      // or the other (the last quote opens one that runs to the end).
      {"SELECT 'C:\\'; CREATE USER 'u'@'%' IDENTIFIED BY 'S3cr3t'", false, "SELECT ?"},
      {"SELECT 'a\\', PASSWORD('S3cr3t') x", false, "SELECT ?"},
      {"SELECT 'a\\', 1 UNION SELECT '\\' FROM t", false, "SELECT ?"},
      // Double quotes: strings to the digester, names under ANSI_QUOTES
      // (no literal there), and the other way round.
      {"SET PASSWORD = \"S3cr3t\"", false, nullptr},
      {"SET PASSWORD = \"S3cr3t\"", true, "SET PASSWORD = ?"},
      {"SET PASSWORD = \"S3cr3t\" /* c */", true, "SET PASSWORD = ?        /* c */"},
      {"/* 'x\\' */ SET PASSWORD = 'S3cr3t'", false, nullptr},  // comments hold no literal
      {"-- 'x\\'\nSET PASSWORD = 'S3cr3t'", false, nullptr},
  };
  for (const Case& c : cases) {
    std::string masked = "untouched";
    const bool got = MaskLiterals(c.text, c.ansi, &masked);
    EXPECT_EQ(got, c.maskedHead != nullptr) << c.text;
    if (c.maskedHead == nullptr) {
      EXPECT_EQ(masked, "untouched") << c.text;
      continue;
    }
    std::string want = c.maskedHead;
    want.resize(std::string_view(c.text).size(), ' ');
    EXPECT_EQ(masked, want) << c.text;
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql::sensitive

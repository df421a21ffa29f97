#include "agents/proto/mysql/sensitive/sensitive.h"

#include <gtest/gtest.h>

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
  };
  for (const Case& c : cases) EXPECT_EQ(TextMayCarrySecret(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zq::agents::proto::mysql::sensitive

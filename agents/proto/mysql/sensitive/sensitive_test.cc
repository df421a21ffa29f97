#include "agents/proto/mysql/sensitive/sensitive.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "absl/strings/str_cat.h"
#include "agents/proto/mysql/sensitive/comment_secrets.h"
#include "agents/proto/mysql/sensitive/literal_mask.h"
#include "agents/proto/mysql/sensitive/prepared_names.h"
#include "agents/proto/mysql/sensitive/secret_words.h"
#include "agents/proto/mysql/sensitive/text_case.h"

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
      {"set", "set @password=?", true},
      // Variables that merely hold the word.
      {"set", "set global validate_password.policy=low", false},
      {"set", "set @@session.old_passwords=?", false},
      {"set", "set global default_password_lifetime=?", false},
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
      {"SELECT password, old_password FROM t", false},
      // A value compared with a password column is the application's
      // user's password.
      {"SELECT password, old_password FROM t WHERE password = 'x'", true},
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

// The forms beyond account passwords, each with what the check says: K
// stands wherever a key, a connection string's password or an application
// user's password would.
TEST(Sensitive, SecretsBeyondAccountPasswords) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      // Key functions, with the key in any spelling, and their prepared
      // texts (the executes carry the keys).
      {"SELECT AES_ENCRYPT('data', 'K')", true},
      {"SELECT aes_decrypt(c, \"K\") FROM t WHERE id = 1", true},
      {"SELECT AES_ENCRYPT(c, N'K'), AES_DECRYPT(c, _utf8mb4'K'), AES_ENCRYPT(c, X'4B')", true},
      {"SELECT 'it\\'s', AES_ENCRYPT('d', 'K')", true},
      {"SELECT AES_ENCRYPT('d', 'K\\\\')", true},
      {"SELECT 1 /*!50000 , AES_ENCRYPT('d', 'K') */", true},
      {"SELECT 1 /*M!100100 , AES_DECRYPT('d', 'K') */", true},
      {"SELECT DES_ENCRYPT('d', 'K'), DES_DECRYPT(c, 'K')", true},
      {"SELECT ENCRYPT('d', 'K')", true},
      {"SELECT ENCODE('d', 'K'), DECODE(c, 'K') FROM t", true},
      {"SELECT VALIDATE_PASSWORD_STRENGTH('K')", true},
      {"SELECT KDF('K', 'salt', 'info', 'hkdf')", true},
      {"SELECT keyring_key_store('id', 'AES', 'K')", true},
      {"SELECT AES_ENCRYPT(?, ?)", true},
      {"INSERT INTO secrets VALUES (1, AES_ENCRYPT(?, ?))", true},
      {"SELECT aes_encrypt_count, decode_errors FROM stats", false},  // names, not calls
      // Dynamic SQL through user variables.
      {"SET @s = 'ALTER USER app IDENTIFIED BY ''K'''", true},
      {"SET @s = CONCAT('ALTER USER app IDENTIFIED BY ''', 'K', '''')", true},
      {"SELECT CONCAT('CREATE USER u IDENTIFIED BY ''', pw, '''') INTO @s FROM t", true},
      {"SELECT @s := 'SELECT AES_ENCRYPT(c, ''K'') FROM t'", true},
      {"SET @zq_secret_key = 'K'", true},
      {"SET @db_password := 'K'", true},
      {"SELECT 'K' INTO @pwd", true},
      {"EXECUTE IMMEDIATE 'SELECT AES_ENCRYPT(?, ?)' USING 'd', 'K'", true},
      {"EXECUTE IMMEDIATE @s USING 'K'", true},
      {"EXECUTE IMMEDIATE 'SELECT ?' USING 42", false},
      {"PREPARE s FROM 'ALTER USER app IDENTIFIED BY ?'", true},
      {"PREPARE s FROM @s", false},  // nothing secret in it; its executes are withheld
      {"EXECUTE s USING 'K'", true},    // no name is known here
      {"EXECUTE s USING @k", false},
      {"SET @k = 'K'; EXECUTE s USING @k", true},
      {"SET @k = 'K'; SELECT AES_ENCRYPT(c, @k) FROM t", true},
      {"SET @p = 'K'; SET PASSWORD = PASSWORD(@p)", true},
      {"SET @n = 5", false},
      {"SET @s = 'SELECT 1'", false},
      // Stored programs and compound statements.
      {"CREATE PROCEDURE p() SET PASSWORD FOR app = PASSWORD('K')", true},
      {"CREATE DEFINER=`root`@`%` PROCEDURE p() BEGIN SELECT 1; SET PASSWORD FOR app = 'K'; END", true},
      {"CREATE OR REPLACE FUNCTION f() RETURNS INT BEGIN ALTER USER app IDENTIFIED BY 'K'; RETURN 1; END", true},
      {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.note = 'K'", false},
      {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.password = 'K'", true},
      {"CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO CHANGE MASTER TO MASTER_PASSWORD = 'K'", true},
      {"ALTER EVENT e DO SET PASSWORD FOR app = 'K'", true},
      {"BEGIN NOT ATOMIC SET PASSWORD FOR app = 'K'; END", true},
      {"BEGIN NOT ATOMIC DECLARE x INT; IF x THEN SET PASSWORD = 'K'; END IF; END", true},
      {"IF 1 THEN SET PASSWORD FOR app = 'K'; END IF", true},
      {"lbl: BEGIN NOT ATOMIC SET PASSWORD = 'K'; END", true},
      {"CREATE PROCEDURE p() BEGIN SELECT id, name FROM t; END", false},
      {"BEGIN; SELECT password FROM users; COMMIT", false},  // a transaction, not a body
      // Connection strings and replication logins.
      {"CREATE TABLE f (id INT) ENGINE=FEDERATED CONNECTION='mysql://u:K@h:3306/db/t'", true},
      {"ALTER TABLE f CONNECTION = 'mysql://u:K@h/db/t'", true},
      {"CREATE TABLE c ENGINE=CONNECT TABLE_TYPE=MYSQL OPTION_LIST='user=u,password=K,host=h'", true},
      {"CREATE TABLE s (id INT) ENGINE=SPIDER COMMENT='wrapper \"mysql\", user \"u\", password \"K\"'", true},
      {"START GROUP_REPLICATION USER='u', PASSWORD='K'", true},
      {"START REPLICA USER='u' PASSWORD='K'", true},
      {"SET GLOBAL wsrep_sst_auth = 'u:K'", true},
      {"UPDATE mysql.slave_master_info SET User_password = 'K'", true},
      {"INSERT INTO mysql.password_history VALUES ('%', 'u', NOW(), 'K')", true},
      {"KILL CONNECTION 12", false},
      {"SHOW STATUS LIKE '%connection%'", false},
      {"SELECT * FROM mysql.slave_master_info", false},
      // Application password columns, text and prepared.
      {"INSERT INTO users (name, password) VALUES ('bob', 'K')", true},
      {"INSERT INTO `users` (`name`, `passwd`) VALUES (?, ?)", true},
      {"REPLACE INTO users (id, pwd) VALUES (1, 'K'), (2, 'K')", true},
      {"INSERT INTO users SET name = 'bob', password = 'K'", true},
      {"UPDATE users SET `password` = 'K' WHERE id = 3", true},
      {"UPDATE users SET pwd=SHA2('K', 256) WHERE id = 3", true},
      {"SELECT id FROM users WHERE name = 'bob' AND password = 'K'", true},
      {"SELECT id FROM users u WHERE u.passwd = ? LIMIT 1", true},
      {"SELECT id FROM users WHERE 'K' = password", true},
      {"SELECT id FROM users WHERE password LIKE 'K%'", true},
      {"SELECT id FROM users WHERE password IN ('K', 'L')", true},
      {"SELECT id FROM users WHERE password <> 'K'", true},
      {"SELECT id FROM users WHERE password IS NULL", false},
      {"SELECT name, password FROM users WHERE id = 1", false},
      {"UPDATE users SET password_hash = 'x' WHERE id = 2", false},
      {"INSERT INTO users (name, email) VALUES ('bob', 'b@example.com')", false},
      // Mended false positives.
      {"SET GLOBAL validate_password.policy=LOW", false},
      {"SET @@session.old_passwords=0", false},
      {"SET GLOBAL simple_password_check_minimal_length = 8", false},
      {"SELECT identified FROM t", false},
      {"SELECT identified, identified_at FROM t WHERE id = 1", false},
      {"CREATE TABLE t (password VARCHAR(64), KEY k (password(8)))", false},
      {"ALTER TABLE t ADD INDEX k (name, password(8))", false},
      {"CREATE UNIQUE INDEX k ON t (password(8))", false},
      {"CREATE TABLE t AS SELECT PASSWORD(8) AS p", true},  // a call after all
      {"SELECT PASSWORD(12345)", true},
  };
  for (const Case& c : cases) EXPECT_EQ(TextMayCarrySecret(c.text, "app"), c.want) << c.text;
}

// The connection's SQL-level prepared names: EXECUTE ... USING shows its
// values only for a name prepared on it from a literal that carries no
// secret.
TEST(Sensitive, PreparedNamesOfTheConnection) {
  struct Step {
    const char* text;
    bool withhold;
  } steps[] = {
      {"PREPARE plain FROM 'SELECT ?'", false},
      {"EXECUTE plain USING 'x'", false},
      {"EXECUTE PLAIN USING 'x'", false},  // names are not case-sensitive
      {"PREPARE `quoted` FROM 'SELECT ?'", false},
      {"EXECUTE `quoted` USING 1", false},
      {"PREPARE sec FROM 'ALTER USER app IDENTIFIED BY ?'", true},
      {"EXECUTE sec USING 'K'", true},
      {"EXECUTE sec USING @k", false},  // no value in the text
      {"SET @k = 'K'; EXECUTE sec USING @k", true},
      // Prepared again from a variable: its statement is not known.
      {"PREPARE plain FROM @s", false},
      {"EXECUTE plain USING 'K'", true},
      {"PREPARE plain FROM 'SELECT ?'", false},
      {"DEALLOCATE PREPARE plain", false},
      {"EXECUTE plain USING 'K'", true},
      {"PREPARE plain FROM 'SELECT ?'", false},
      {"SELECT 1; PREPARE plain FROM 'SET PASSWORD = ?'", true},
      {"EXECUTE plain USING 'K'", true},
      // A withheld text forgets every name it may have prepared.
      {"PREPARE plain FROM 'SELECT ?'", false},
      {"SET PASSWORD = 'K'; PREPARE plain FROM 'SELECT ?'", true},
      {"EXECUTE plain USING 'K'", true},
      // A compound body may prepare any name.
      {"PREPARE plain FROM 'SELECT ?'", false},
      {"BEGIN NOT ATOMIC PREPARE plain FROM 'SET PASSWORD = ?'; END", true},
      {"EXECUTE plain USING 'K'", true},
      // Where the readings of the quotes differ, nothing is learnt.
      {"PREPARE plain FROM 'SELECT \\'?'", false},
      {"EXECUTE plain USING 'K'", true},
  };
  PreparedNames names;
  for (const Step& s : steps) EXPECT_EQ(CheckText(s.text, "app", &names).withhold, s.withhold) << s.text;
}

TEST(Sensitive, PreparedNamesAreBounded) {
  PreparedNames names;
  for (size_t i = 0; i < PreparedNames::kCapacity + 4; ++i) names.Add(absl::StrCat("n", i));
  EXPECT_EQ(names.size(), PreparedNames::kCapacity);
  EXPECT_FALSE(names.Contains("n0"));  // the oldest went first
  EXPECT_TRUE(names.Contains("N19"));
  names.Add("n4");  // present: becomes the newest
  names.Add("extra");
  EXPECT_TRUE(names.Contains("n4"));
  EXPECT_FALSE(names.Contains("n5"));
  names.Remove("n4");
  EXPECT_FALSE(names.Contains("n4"));
  const std::string tooLong(PreparedNames::kMaxName + 1, 'x');
  names.Add(tooLong);
  EXPECT_FALSE(names.Contains(tooLong));
  // More PREPAREs in one text than are noted: every name is forgotten.
  CheckText("PREPARE a FROM 'SELECT 1'; PREPARE b FROM 'SELECT 1'; PREPARE c FROM 'SELECT 1'; "
            "PREPARE d FROM 'SELECT 1'; PREPARE e FROM 'SELECT 1'",
            "app", &names);
  EXPECT_EQ(names.size(), 0u);
}

// The current database of unqualified account tables: known to be mysql,
// known to be another, or not known (a connection older than the capture).
TEST(Sensitive, AccountTablesWhereTheDatabaseIsUnknown) {
  EXPECT_TRUE(TextMayCarrySecret("UPDATE user SET authentication_string = 'K' WHERE User = 'u'", ""));
  EXPECT_TRUE(TextMayCarrySecret("UPDATE user SET Password = 'K'", ""));
  EXPECT_TRUE(TextMayCarrySecret("UPDATE global_priv SET Priv = '{}'", ""));
  EXPECT_TRUE(TextMayCarrySecret("INSERT INTO servers (Server_name, Password) VALUES ('s', 'K')", ""));
  EXPECT_FALSE(TextMayCarrySecret("UPDATE user SET name = 'bob' WHERE id = 1", ""));
  EXPECT_FALSE(TextMayCarrySecret("INSERT INTO servers (name, ip) VALUES ('web1', '10.0.0.1')", ""));
  EXPECT_FALSE(TextMayCarrySecret("UPDATE user SET authentication_string = 'K'", "app"));
  EXPECT_FALSE(TextMayCarrySecret("USE app; UPDATE user SET authentication_string = 'K'", ""));
}

// Comments that name a secret keep their statement's text, with the value
// masked; the other pairs and the statement stay as they are.
TEST(Sensitive, CommentSecretsAreMasked) {
  struct Case {
    const char* text;
    const char* separators;
    const char* splits;
    const char* want;  // null: nothing masked
  } cases[] = {
      {"/* app=web pwd=K */ SELECT 1", "", "", "/* app=web pwd=*** */ SELECT 1"},
      {"SELECT 1 /* password='K K' */", "", "", "SELECT 1 /* password=*** */"},
      {"SELECT 1 /*password=\"K\"*/", "", "", "SELECT 1 /*password=****/"},
      {"SELECT 1 /*pwd=K*/", "", "", "SELECT 1 /*pwd=****/"},
      {"SELECT 1 -- pwd=K\nFROM t", "", "", "SELECT 1 -- pwd=***\nFROM t"},
      {"SELECT 1 # pwd = K, app=x", "", "", "SELECT 1 # pwd = ***, app=x"},
      {"/* db_password: K */ SELECT 1", "", "", "/* db_password: *** */ SELECT 1"},
      {"/* api_token=K; secret=L */ SELECT ?", "", "", "/* api_token=***; secret=*** */ SELECT ?"},
      {"/* a:1,pwd:K K,b:2 */ SELECT 1", ":", ",", "/* a:1,pwd:***,b:2 */ SELECT 1"},
      // A quoted value and what follows its closing quote up to a stop.
      {"SELECT 1 # token='K'K K, app=x", "", "", "SELECT 1 # token=*** K, app=x"},
      {"SELECT 1 # token='K K # token='K, app=x", "", "", "SELECT 1 # token=***, app=x"},
      {"/* app=web */ SELECT password FROM t", "", "", nullptr},
      {"/* reset the password */ SELECT 1", "", "", nullptr},
      {"SELECT 1 --pwd=K", "", "", nullptr},  // "--" without a blank is no comment
      {"/* pwd= */ SELECT 1", "", "", nullptr},
  };
  for (const Case& c : cases) {
    std::string t = c.text;
    EXPECT_EQ(MaskCommentSecrets(&t, c.separators, c.splits), c.want != nullptr) << c.text;
    EXPECT_EQ(t, c.want ? c.want : c.text) << c.text;
  }
}

TEST(Sensitive, SecretNames) {
  for (const char* n : {"password", "PWD", "db_passwd", "secret", "client_secret", "token", "credentials"}) {
    EXPECT_TRUE(IsSecretName(n)) << n;
  }
  for (const char* n : {"app", "user", "key", "pass", "controller", "traceparent", "route"}) {
    EXPECT_FALSE(IsSecretName(n)) << n;
  }
}

// The new key words are found wherever they stand, across the scan's
// block edges, so that their statements are read at all.
TEST(Sensitive, NewKeyWordsAtEveryOffset) {
  const char* statements[] = {"SELECT AES_ENCRYPT('d','k')",  "DO ENCODE('a','b')", "SELECT KDF('k','s')",
                              "UPDATE t SET pwd='x'",         "SET @secret='x'",    "EXECUTE s USING 'x'",
                              "ALTER TABLE t CONNECTION='x'", "SET GLOBAL wsrep_sst_auth='x'"};
  for (const char* s : statements) {
    for (size_t lead = 0; lead <= 33; ++lead) {
      for (size_t trail : {0, 1, 15, 16, 17}) {
        const std::string t = std::string(lead, ' ') + s + std::string(trail, ' ');
        EXPECT_TRUE(TextMayCarrySecret(t, "app")) << lead << " + " << trail << ": " << s;
      }
    }
  }
  EXPECT_EQ(SecretWordsIn("SELECT c FROM sbtest1 WHERE id BETWEEN 5 AND 104 ORDER BY c"), 0u);
  EXPECT_EQ(SecretWordsIn("/* app=web */ SELECT 1"), 0u);
  EXPECT_EQ(SecretWordsIn("/* pwd=x */ SELECT 1"), uint32_t(kCodeWord | kSecretNameWord));
  EXPECT_EQ(SecretWordsIn("DEALLOCATE PREPARE s") & kPrepareWord, uint32_t(kPrepareWord));
}

// The block tests of the key-word scan (plain compares, 16 and 32 byte
// shuffles) agree with a plain search on texts of every length, with key
// words at every offset in mixed case, among bytes that fold onto letters
// and near-misses that share a word's three bytes or some of them.
TEST(Sensitive, KeyWordScansAgree) {
  const std::string_view words[] = {"passw", "pwd", "secret", "token", "credential", "identified", "mysql",
                                    "crypt", "encode", "decode", "kdf", "keyring", "connection", "option_list",
                                    "servers", "global_priv", "slave_master_info", "authentication_string",
                                    "wsrep_sst_auth", "prepare", "execute"};
  const std::string_view filler[] = {"SELECT ", "inner ", "created_at", "'ok' ", "@", "_", "\xc3\xa9", "\x00",
                                     "PASS", "cryp", "keyrin", "0123", "`x` ", "ex", "[{", "Tokyo ", "south ",
                                     "second ", "INTERVAL ", "passport ", "xec", "onn"};
  auto reference = [&](std::string_view t) {
    std::string low(t);
    for (char& c : low) c = Lower(c);
    uint32_t kinds = 0;
    for (size_t i = 0; i < std::size(words); ++i) {
      if (low.find(words[i]) == std::string::npos) continue;
      kinds |= i < 2 ? uint32_t(kCodeWord | kSecretNameWord) : i < 5 ? uint32_t(kSecretNameWord) : uint32_t(kCodeWord);
      if (words[i] == "prepare") kinds |= kPrepareWord;
    }
    return kinds;
  };
  std::mt19937 rng(5);
  for (int round = 0; round < 20000; ++round) {
    std::string t;
    const size_t pieces = rng() % 12;
    for (size_t i = 0; i < pieces; ++i) t += filler[rng() % std::size(filler)];
    if (rng() % 3 != 0) {
      std::string w(words[rng() % std::size(words)]);
      for (char& c : w) {
        if (rng() % 2) c = char(c >= 'a' && c <= 'z' ? c - 32 : c);
      }
      t.insert(rng() % (t.size() + 1), w);
    }
    const uint32_t want = reference(t);
    ASSERT_EQ(SecretWordsIn(t), want) << t;
    ASSERT_EQ(detail::SecretWordsInPortable(t), want) << t;
    if (detail::HaveShuffle()) {
      ASSERT_EQ(detail::SecretWordsInShuffled(t), want) << t;
    }
    if (detail::HaveWideShuffle()) {
      ASSERT_EQ(detail::SecretWordsInWideShuffled(t), want) << t;
    }
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql::sensitive

#include "agents/proto/mysql/query_analysis.h"

#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "agents/proto/mysql/digestlevel/level.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/query/query_id.h"
#include "core/digest/mysql/custom_digest.h"

namespace zq::agents::proto::mysql {
namespace {

QueryAnalysis analyze(std::string_view text, uint32_t flags = 0, char command = 3,
                      const DecoderSettings& settings = DecoderSettings{},
                      const DecoderRuntime& runtime = DecoderRuntime{}) {
  std::string payload(1, command);
  payload.append(text);
  return AnalyzeQuery(std::span<char>(payload.data(), payload.size()), flags, "", settings, runtime);
}

TEST(AnalyzeQuery, AcceptedAndDroppedVerbs) {
  struct Case {
    const char* text;
    bool accepted;
    const char* verb;
  } cases[] = {
      {"SELECT 1", true, "select"},
      {"DO SLEEP(1)", true, "do"},
      {"show tables", true, "show"},
      {"go", false, ""},
      {"go go go", false, ""},
      {"ab", false, ""},  // payload of 3 bytes
      {"BEGIN", true, "begin"},
  };
  for (const Case& c : cases) {
    QueryAnalysis a = analyze(c.text);
    EXPECT_EQ(a.accepted, c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(a.verb, c.verb) << c.text;
    }
  }
}

TEST(AnalyzeQuery, FamilyIdentity) {
  QueryAnalysis a = analyze("SELECT * FROM t WHERE id = 1 /* app=web */");
  QueryAnalysis b = analyze("SELECT * FROM t WHERE id = 42");
  ASSERT_TRUE(a.accepted && b.accepted);
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_EQ(a.queryID, b.queryID);
  EXPECT_EQ(a.queryID, query::QueryID(a.digest));
  // The text is the statement as it arrived, not the digested buffer.
  EXPECT_EQ(a.text, "SELECT * FROM t WHERE id = 1 /* app=web */");
  ASSERT_EQ(a.tags.size(), 1u);
  EXPECT_EQ(a.tags[0].Name, "app");
  EXPECT_EQ(a.tags[0].Value, "web");
  EXPECT_FALSE(a.truncated);
}

TEST(AnalyzeQuery, SensitiveStatementsAreWithheld) {
  struct Case {
    const char* text;
    bool withheld;
  } cases[] = {
      {"SET PASSWORD = 'secret'", true},
      {"SET PASSWORD FOR 'u'@'%' = PASSWORD('x')", true},
      {"CREATE USER 'u'@'%' IDENTIFIED BY 'pw'", true},
      {"ALTER USER 'u'@'%' IDENTIFIED BY 'pw'", true},
      {"CREATE TABLE t (password VARCHAR(10))", false},
      {"SET NAMES utf8mb4", false},
      // Statements the verb and digest alone do not tell.
      {"GRANT ALL ON *.* TO 'u'@'%' IDENTIFIED BY 'pw'", true},
      {"SELECT 1; SET PASSWORD = 'pw'", true},
      {"CHANGE MASTER TO MASTER_PASSWORD = 'pw'", true},
      {"CREATE SERVER s FOREIGN DATA WRAPPER mysql OPTIONS (PASSWORD 'pw')", true},
  };
  for (const Case& c : cases) {
    QueryAnalysis a = analyze(c.text);
    ASSERT_TRUE(a.accepted) << c.text;
    EXPECT_EQ(a.text.empty(), c.withheld) << c.text;
    EXPECT_EQ(a.textEmptyReason.str(), c.withheld ? "sensitive-data" : "") << c.text;
    EXPECT_NE(a.queryID, 0u);  // digest and id are reported anyway
    EXPECT_FALSE(a.digest.empty());
  }
}

// Whichever way the server reads backslashes and double quotes, no byte of
// a withheld statement's password stands in its digest; statements that
// read the same every way keep their digest.
TEST(AnalyzeQuery, WithheldDigestsHoldNoPassword) {
  struct Case {
    const char* text;
    uint32_t flags;
    const char* digest;
  } cases[] = {
      // NO_BACKSLASH_ESCAPES: the first literal ends at the backslash.
      {"SELECT 'C:\\'; CREATE USER 'u'@'%' IDENTIFIED BY 'Qwzxkjv'", 0, "select ?"},
      {"SELECT 'a\\', PASSWORD('Qwzxkjv')", 0, "select ?"},
      {"SELECT \"\\\"; SELECT '\\''; SET PASSWORD = 'Qwzxkjv'", 0, "select ?"},
      // The connection's ANSI_QUOTES as the agent believes it: a name to
      // the digester, a password to a server without it.
      {"SET PASSWORD = \"Qwzxkjv\"", kAnsiQuotesFlag, "set password=?"},
      {"CREATE USER u IDENTIFIED BY \"Qwzxkjv\"", kAnsiQuotesFlag, "create user u identified by ?"},
      {"CREATE USER 'u'@'%' IDENTIFIED BY 'Qwzxkjv'", 0, "create user ?@? identified by ?"},
      {"CREATE USER 'u'@'%' IDENTIFIED BY 'Qw\\'zxkjv'", 0, "create user ?@? identified by ?"},
      {"DO PASSWORD('Qwzxkjv')", 0, "do password(?)"},
      {"SELECT PASSWORD('Qwzxkjv'), OLD_PASSWORD('Qwzxkjv')", 0, "select password(?), old_password(?)"},
      {"UPDATE mysql.user SET authentication_string = 'Qwzxkjv' WHERE User = 'u'", 0,
       "update mysql.user set authentication_string=? where user=?"},
      {"SET STATEMENT max_statement_time = 1 FOR CREATE USER u IDENTIFIED BY 'Qwzxkjv'", 0,
       "set statement max_statement_time=? for create user u identified by ?"},
  };
  for (const Case& c : cases) {
    QueryAnalysis a = analyze(c.text, c.flags);
    ASSERT_TRUE(a.accepted) << c.text;
    EXPECT_EQ(a.text, "") << c.text;
    EXPECT_EQ(a.textEmptyReason.str(), "sensitive-data") << c.text;
    EXPECT_EQ(a.digest, c.digest) << c.text;
    EXPECT_EQ(a.digest.find("qwzxkjv"), std::string::npos) << c.text;
    EXPECT_EQ(a.queryID, query::QueryID(a.digest)) << c.text;
  }
}

// Unqualified account tables count in the mysql database.
TEST(AnalyzeQuery, AccountTablesOfTheCurrentDatabase) {
  std::string payload = "\x03" "UPDATE user SET authentication_string = 'x' WHERE User = 'u'";
  std::string copy = payload;
  QueryAnalysis a = AnalyzeQuery(std::span<char>(payload.data(), payload.size()), 0, "mysql", DecoderSettings{},
                                 DecoderRuntime{});
  EXPECT_EQ(a.textEmptyReason.str(), "sensitive-data");
  QueryAnalysis b = AnalyzeQuery(std::span<char>(copy.data(), copy.size()), 0, "app", DecoderSettings{},
                                 DecoderRuntime{});
  EXPECT_EQ(b.textEmptyReason.str(), "");
  EXPECT_EQ(a.digest, b.digest);
}

// Digest options that cut further statements or the digest's length do not
// hide a secret from the rule: it reads the text itself.
TEST(AnalyzeQuery, SecretsBehindStrippedStatements) {
  const std::string longSelect = absl::StrCat("SELECT ", std::string(2000, '1'), "; SET PASSWORD = 'pw'");
  for (uint32_t flags : {0u, core::digest::SqlDigestFlags::kTruncateMultiStmt}) {
    QueryAnalysis a = analyze("SELECT 1; SET PASSWORD = 'pw'", flags);
    ASSERT_TRUE(a.accepted);
    EXPECT_EQ(a.text, "") << flags;
    EXPECT_EQ(a.textEmptyReason.str(), "sensitive-data") << flags;
    QueryAnalysis b = analyze(longSelect, flags);
    EXPECT_EQ(b.text, "") << flags;
  }
}

TEST(AnalyzeQuery, Use) {
  struct Case {
    const char* text;
    bool accepted;
    std::optional<std::string> db;
  } cases[] = {
      {"USE `my db`", true, "my db"},
      {"USE db1; SELECT 2", true, "db1"},
      {"use test", true, "test"},
      {"USE a.b", false, std::nullopt},
      {"USE \xd0\x96", false, std::nullopt},
  };
  for (const Case& c : cases) {
    QueryAnalysis a = analyze(c.text);
    EXPECT_EQ(a.accepted, c.accepted) << c.text;
    EXPECT_EQ(a.changeDatabase, c.db) << c.text;
  }
}

TEST(AnalyzeQuery, SetSqlModeFollowsAnsiQuotesInAutomaticModes) {
  constexpr uint32_t kSpareHex = core::digest::SqlDigestFlags::kSpareHex;
  DecoderSettings settings;
  settings.baseDigestFlags = kSpareHex;
  struct Case {
    AnsiQuotesMode mode;
    const char* text;
    std::optional<uint32_t> flags;
  } cases[] = {
      {kAnsiQuotesAutoOff, "SET sql_mode='ANSI_QUOTES,STRICT_TRANS_TABLES'", kSpareHex | kAnsiQuotesFlag},
      {kAnsiQuotesAutoOn, "SET SESSION sql_mode = 'STRICT_TRANS_TABLES'", kSpareHex},
      {kAnsiQuotesAutoOff, "SET sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES')", std::nullopt},
      {kAnsiQuotesOff, "SET sql_mode='ANSI_QUOTES'", std::nullopt},
      {kAnsiQuotesOn, "SET sql_mode='ANSI_QUOTES'", std::nullopt},
      {kAnsiQuotesAutoOff, "SET autocommit = 1", std::nullopt},
  };
  for (const Case& c : cases) {
    const DecoderRuntime runtime(c.mode);
    QueryAnalysis a = analyze(c.text, 0, 3, settings, runtime);
    ASSERT_TRUE(a.accepted) << c.text;
    EXPECT_EQ(a.digestFlags, c.flags) << c.mode << " " << c.text;
  }
}

TEST(AnalyzeQuery, AnsiQuotesFlagChangesTheDigest) {
  QueryAnalysis plain = analyze("SELECT \"a\" FROM t");
  QueryAnalysis ansi = analyze("SELECT \"a\" FROM t", kAnsiQuotesFlag);
  EXPECT_NE(plain.digest, ansi.digest);
}

TEST(AnalyzeQuery, Blacklist) {
  DecoderSettings settings;
  EXPECT_FALSE(analyze("SELECT a FROM secret_t", 0, 3, settings).blacklist);
  ASSERT_TRUE(settings.SetQueryBlacklistRegexp("^select .* from secret_").ok());
  EXPECT_TRUE(analyze("SELECT a FROM secret_t", 0, 3, settings).blacklist);
  EXPECT_FALSE(analyze("SELECT a FROM open_t", 0, 3, settings).blacklist);
  EXPECT_FALSE(settings.SetQueryBlacklistRegexp("(").ok());
  // A bad pattern keeps the old one.
  EXPECT_TRUE(analyze("SELECT a FROM secret_t", 0, 3, settings).blacklist);
}

TEST(AnalyzeQuery, DigestLevelStripsColumns) {
  // A column list long enough for the digester to collapse it.
  constexpr const char* kQuery = "SELECT id, name, email FROM users WHERE id = 1";
  auto runtime = std::make_shared<DecoderRuntime>();
  digestlevel::Level level(DecoderRuntime::DigestLevelOf(runtime));
  const DecoderSettings settings;
  const std::string low = analyze(kQuery, 0, 3, settings, *runtime).digest;
  ASSERT_TRUE(level.Increase());
  const std::string high = analyze(kQuery, 0, 3, settings, *runtime).digest;
  // Another runtime (another agent) keeps its own level.
  EXPECT_EQ(analyze(kQuery).digest, low);
  level.Reset();
  EXPECT_EQ(low, "select id, name, email from users where id=?");
  EXPECT_EQ(high, "select <columns> from users where id=?");
  EXPECT_EQ(analyze(kQuery, 0, 3, settings, *runtime).digest, low);
}

TEST(AnalyzeQuery, TagPolicyOfTheRuntime) {
  constexpr const char* kQuery = "SELECT 1 /* app=web uuid=5d1e */";
  auto names = [](const QueryAnalysis& a) {
    std::vector<std::string> out;
    for (const auto& t : a.tags) out.push_back(t.Name);
    return out;
  };
  DecoderSettings settings;
  settings.tagDenylist = {"uuid"};
  const DecoderContext context = DecoderContext::From(settings);
  DecoderRuntime& runtime = *context.runtime;
  EXPECT_EQ(names(analyze(kQuery, 0, 3, settings, runtime)), std::vector<std::string>{"app"});
  // A name denied while capture runs is dropped from the next statement on.
  runtime.tagPolicy().AddDenylisted("app");
  EXPECT_EQ(names(analyze(kQuery, 0, 3, settings, runtime)), std::vector<std::string>{});
  // Another runtime keeps its own policy (none: every tag kept).
  EXPECT_EQ(names(analyze(kQuery)), (std::vector<std::string>{"app", "uuid"}));
}

// Secrets beyond account passwords, through the whole analysis: the text
// is withheld, the digest and id still reported, and no byte of the secret
// stands in the digest or the tags.
TEST(AnalyzeQuery, SecretsBeyondAccountPasswordsAreWithheld) {
  struct Case {
    const char* text;
    uint32_t flags;
    const char* digest;
  } cases[] = {
      {"SELECT AES_ENCRYPT('data', 'Qwzxkjv')", 0, "select aes_encrypt(?, ?)"},
      {"SELECT AES_DECRYPT(c, \"Qwzxkjv\") FROM t", kAnsiQuotesFlag, "select aes_decrypt(c, ?) from t"},
      {"SELECT 1 /*!50000 , DES_ENCRYPT('d', 'Qwzxkjv') */", 0, "select ? /*!? , des_encrypt(?, ?) */"},
      {"SET @s = CONCAT('ALTER USER app IDENTIFIED BY ''', 'Qwzxkjv', '''')", 0, "set @s=concat(?, ?, ?)"},
      {"CREATE TABLE f (id INT) ENGINE=FEDERATED CONNECTION='mysql://u:Qwzxkjv@h/db/t'", 0,
       "create table f (id int) engine=federated connection=?"},
      {"START GROUP_REPLICATION USER='u', PASSWORD='Qwzxkjv'", 0, "start group_replication user=?, password=?"},
      {"SELECT id FROM users WHERE password = \"Qwzxkjv\"", kAnsiQuotesFlag, "select id from users where password=?"},
      {"BEGIN NOT ATOMIC SET PASSWORD = 'Qwzxkjv'; END", 0, "begin not atomic set password=?; end"},
  };
  for (const Case& c : cases) {
    QueryAnalysis a = analyze(c.text, c.flags);
    ASSERT_TRUE(a.accepted) << c.text;
    EXPECT_EQ(a.text, "") << c.text;
    EXPECT_EQ(a.textEmptyReason.str(), "sensitive-data") << c.text;
    EXPECT_EQ(a.digest, c.digest) << c.text;
    EXPECT_EQ(a.queryID, query::QueryID(a.digest)) << c.text;
  }
}

// Statements that only name a password setting or an index prefix keep
// their texts.
TEST(AnalyzeQuery, PasswordSettingsAreNoSecrets) {
  for (const char* text : {"SET GLOBAL validate_password.policy=LOW", "SET @@session.old_passwords=0",
                           "SELECT identified FROM t", "CREATE TABLE t (password VARCHAR(64), KEY (password(8)))"}) {
    QueryAnalysis a = analyze(text);
    ASSERT_TRUE(a.accepted) << text;
    EXPECT_EQ(a.text, text);
    EXPECT_EQ(a.textEmptyReason.str(), "");
  }
}

// A comment pair that names a secret: the statement keeps its text with
// the value masked, its digest, and its other tags.
TEST(AnalyzeQuery, CommentSecretsAreMaskedAndTheirTagsDropped) {
  auto tagNames = [](const QueryAnalysis& a) {
    std::vector<std::string> out;
    for (const auto& t : a.tags) out.push_back(t.Name + "=" + t.Value);
    return out;
  };
  QueryAnalysis a = analyze("/* app=web pwd=Qwzxkjv */ SELECT 1 -- password: Qwzxkjv");
  EXPECT_EQ(a.text, "/* app=web pwd=*** */ SELECT 1 -- password: ***");
  EXPECT_EQ(a.textEmptyReason.str(), "");
  EXPECT_EQ(a.digest, "select ?");
  EXPECT_EQ(tagNames(a), std::vector<std::string>{"app=web"});
  // The pairs as the tag delimiters set them.
  DecoderSettings settings;
  ASSERT_FALSE(settings.digest.SetTagDelimiters(":,").has_value());
  QueryAnalysis b = analyze("/* app:web,db_password:Qw zx,user:bob */ SELECT 1", 0, 3, settings);
  EXPECT_EQ(b.text, "/* app:web,db_password:***,user:bob */ SELECT 1");
  EXPECT_EQ(tagNames(b), (std::vector<std::string>{"app=web", "user=bob"}));
  // A prepared text keeps its parameter markers.
  QueryAnalysis c = analyze("/* token=Qwzxkjv */ SELECT ?", 0, 22);
  EXPECT_EQ(c.text, "/* token=*** */ SELECT ?");
  // A versioned comment is code to the server: a withheld statement that
  // holds one reports no tag at all (the digester may read one as a
  // comment and harvest its literals).
  QueryAnalysis d = analyze("/*!SET @k='Qwzxkjv', PASSWORD='Qwzxkjv'*/ SELECT 1");
  ASSERT_TRUE(d.accepted);
  EXPECT_EQ(d.textEmptyReason.str(), "sensitive-data");
  EXPECT_TRUE(d.tags.empty());
}

// A connection older than the capture has no known database: an
// unqualified account table with a credential column is withheld.
TEST(AnalyzeQuery, AccountTablesWhereTheDatabaseIsUnknown) {
  for (std::string_view db : {"", "unknown_database"}) {
    std::string payload = "\x03" "UPDATE user SET authentication_string = 'x' WHERE User = 'u'";
    QueryAnalysis a = AnalyzeQuery(std::span<char>(payload.data(), payload.size()), 0, db, DecoderSettings{},
                                   DecoderRuntime{});
    EXPECT_EQ(a.textEmptyReason.str(), "sensitive-data") << db;
  }
}

// What an analysis says, as one line that a failed comparison prints.
std::string summary(const QueryAnalysis& a) {
  return absl::StrCat(a.accepted, " | ", a.digest, " | ", a.verb, " | ", a.queryID, " | ", a.blacklist, " | ",
                      a.truncated, " | ", a.text, " | ", a.withheld, " | ", a.tags.size(), " | ",
                      a.changeDatabase.value_or("-"), " | ", a.digestFlags.value_or(0));
}

// Settings shared through a context serve texts of a shape seen before
// from the thread's digests; a value of their own (no stamp) is always
// digested. Both must give the same analysis, the first time and after.
TEST(AnalyzeQuery, SharedSettingsGiveWhatTheDigesterGives) {
  DecoderSettings own;
  ASSERT_TRUE(own.SetQueryBlacklistRegexp("from sbtest\\? where id=").ok());
  own.digest.SetStopwords({"order"});
  const DecoderContext shared = DecoderContext::From(own);
  ASSERT_NE(shared.settings->shapeStamp.id(), 0u);
  ASSERT_EQ(own.shapeStamp.id(), 0u);
  const char* const texts[] = {
      "SELECT c FROM sbtest1 WHERE id=5",
      "SELECT c FROM sbtest12 WHERE id=77777",
      "SELECT c FROM sbtest3 WHERE id BETWEEN 1 AND 100 ORDER BY c",
      "SELECT SUM(k) FROM sbtest3 WHERE id BETWEEN 1 AND 100",
      "BEGIN",
      "SHOW TABLES",
      "SET autocommit=1",
      "USE sbtest",
      "SET PASSWORD = PASSWORD(abc)",
      "SELECT c FROM mysql WHERE id=1",
      "SELECT token FROM t WHERE id=2",
      "SELECT AES_ENCRYPT(c, k) FROM sbtest1 WHERE id=3",
      "SELECT c FROM servers WHERE id=1",
      "INSERT INTO user SELECT c FROM t WHERE id=1",
      "SELECT c, k FROM t WHERE id > 3 AND k < 4",
      "go go",
  };
  const uint32_t flagWords[] = {0, kAnsiQuotesFlag, core::digest::SqlDigestFlags::kStripWhereAlways};
  for (int round = 0; round < 3; ++round) {
    for (const char* text : texts) {
      for (const uint32_t flags : flagWords) {
        EXPECT_EQ(summary(analyze(text, flags, 3, *shared.settings, *shared.runtime)),
                  summary(analyze(text, flags, 3, own, *shared.runtime)))
            << text << " flags " << flags << " round " << round;
      }
    }
  }
}

// Two agents' settings on one thread: each statement gets the digest and
// the blacklist answer of its own settings, whichever ran the shape last.
TEST(AnalyzeQuery, SharedSettingsKeepTheirOwnDigests) {
  DecoderSettings collapsing;
  collapsing.digest.SetPfxCollapse({"sb"});
  ASSERT_TRUE(collapsing.SetQueryBlacklistRegexp("from sb\\?").ok());
  const DecoderContext a = DecoderContext::From(collapsing);
  const DecoderContext b = DecoderContext::From(DecoderSettings{});
  ASSERT_NE(a.settings->shapeStamp.id(), b.settings->shapeStamp.id());
  for (int round = 0; round < 3; ++round) {
    const QueryAnalysis x = analyze("SELECT c FROM sbtest1 WHERE id=5", 0, 3, *a.settings, *a.runtime);
    const QueryAnalysis y = analyze("SELECT c FROM sbtest2 WHERE id=6", 0, 3, *b.settings, *b.runtime);
    EXPECT_EQ(x.digest, "select c from sb? where id=?");
    EXPECT_TRUE(x.blacklist);
    EXPECT_EQ(y.digest, "select c from sbtest? where id=?");
    EXPECT_FALSE(y.blacklist);
    EXPECT_EQ(y.queryID, query::QueryID(y.digest));
  }
}

// Only the value a context shares carries a stamp: a copy, which its
// owner may change, has none, and neither has a value whose digests the
// shape does not decide.
TEST(DecoderSettings, ShapeStamps) {
  DecoderSettings s;
  EXPECT_EQ(s.shapeStamp.id(), 0u);
  const DecoderContext a = DecoderContext::From(s);
  const DecoderContext b = DecoderContext::From(s);
  EXPECT_NE(a.settings->shapeStamp.id(), 0u);
  EXPECT_NE(b.settings->shapeStamp.id(), 0u);
  EXPECT_NE(a.settings->shapeStamp.id(), b.settings->shapeStamp.id());
  DecoderSettings copy = *a.settings;
  EXPECT_EQ(copy.shapeStamp.id(), 0u);
  copy = *b.settings;
  EXPECT_EQ(copy.shapeStamp.id(), 0u);
  DecoderSettings moved = std::move(copy);
  EXPECT_EQ(moved.shapeStamp.id(), 0u);
  DecoderSettings keeping;
  ASSERT_FALSE(keeping.digest.SetPreserveLiteralRegexp("*"));
  EXPECT_EQ(DecoderContext::From(keeping).settings->shapeStamp.id(), 0u);
}

}  // namespace
}  // namespace zq::agents::proto::mysql

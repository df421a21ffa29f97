// Case tables leave trailing expectations out where they do not apply.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "agents/proto/mysql/session/prepared_stmts.h"
#include "agents/proto/mysql/query_id.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/testing/conversation.h"
#include "log/log.h"

namespace zq::agents::proto::mysql {
namespace {

using namespace testing;  // NOLINT: the test vocabulary

const Buf kOk = Pkt({0, 0, 0, 2, 0, 0, 0}, 1);

Buf Prepare(std::string_view sql) { return Pkt(Cat({{22}, Text(sql)})); }
// COM_STMT_PREPARE_OK followed by its parameter definitions and EOF.
Buf PrepareOk(uint32_t id, uint16_t params, uint16_t columns = 0) {
  Buf b = Pkt(Cat({{0}, Le(id, 4), Le(columns, 2), Le(params, 2), {0}, Le(0, 2)}), 1);
  for (uint16_t i = 0; i < params; ++i) b = Cat({b, Pkt(Cat({{3}, Text("def"), Buf(20, 0)}), uint8_t(2 + i))});
  if (params) b = Cat({b, Pkt({0xFE, 0, 0, 2, 0})});
  return b;
}
Buf ExecutePayload(uint32_t id, const Buf& block, uint8_t flags = 0, uint32_t iterations = 1) {
  return Cat({{23}, Le(id, 4), {flags}, Le(iterations, 4), block});
}
Buf Execute(uint32_t id, const Buf& block, uint8_t flags = 0, uint32_t iterations = 1) {
  return Pkt(ExecutePayload(id, block, flags, iterations));
}
Buf Close(uint32_t id) { return Pkt(Cat({{25}, Le(id, 4)})); }
// A parameter block with new types.
Buf Block(Buf bitmap, Buf types, Buf values) { return Cat({bitmap, {1}, types, values}); }

// A connection past its login (the capture began after it).
struct Session {
  explicit Session(DecoderSettings settings = {}) : cv(std::move(settings)) {}
  Conversation cv;
  void Prepared(uint32_t id, std::string_view sql, uint16_t params) {
    cv.Client(Prepare(sql));
    cv.Server(PrepareOk(id, params));
  }
  void Run(const Buf& request) {
    cv.Client(request);
    cv.Server(kOk);
  }
  std::vector<query::QueryEventPtr> Finish() {
    cv.End();
    return cv.Events();
  }
  // Whether statement `id` is registered with its text: an execute of it
  // is one of its statement (a registered statement's execute is one
  // event; an unknown one's verb says so). The execute counts as a use of
  // it, and an execute of an id not registered registers it.
  bool Known(uint32_t id) {
    cv.Events();
    Run(Execute(id, {}));
    auto ev = cv.Events();
    return !ev.empty() && ev.back()->Verb() != "unknown";
  }
};

TEST(PreparedStatements, ExecuteCarriesTheFamilyAndTheRebuiltText) {
  Session s;
  s.Prepared(1, "SELECT c FROM t WHERE id = ? AND name = ?", 2);
  s.Run(Execute(1, Block({0}, {3, 0, 253, 0}, Cat({Le(42, 4), {3}, Text("bob")}))));
  s.Run(Execute(1, Cat({{0x02}, {0}, Le(7, 4)})));  // saved types, NULL second
  s.cv.Client(Close(1));
  s.Run(Execute(1, Cat({{0}, {0}, Le(8, 4), {1}, Text("x")})));  // closed: unknown from now on
  auto ev = s.Finish();
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[0]->Action(), "prepare");
  EXPECT_EQ(ev[0]->Verb(), "prepare");
  const uint64_t family = ev[0]->QueryID();
  EXPECT_EQ(ev[1]->Action(), "execute");
  EXPECT_EQ(ev[1]->QueryID(), family);
  EXPECT_EQ(ev[1]->Verb(), "select");
  EXPECT_EQ(ev[1]->Text(), "SELECT c FROM t WHERE id = 42 AND name = \"bob\"");
  EXPECT_EQ(ev[2]->Text(), "SELECT c FROM t WHERE id = 7 AND name = NULL");
  EXPECT_EQ(ev[3]->Action(), "close");
  EXPECT_EQ(ev[3]->Verb(), "deallocate");
  EXPECT_EQ(ev[3]->QueryID(), family);
  EXPECT_EQ(ev[3]->Duration(), std::chrono::nanoseconds(1000));
  // An execute of an unregistered id: its "prepare" event, then its own.
  EXPECT_EQ(ev[4]->Action(), "prepare");
  EXPECT_EQ(ev[4]->QueryID(), QueryIdOf("unknown prepared statement"));
  EXPECT_EQ(ev[4]->Digest(), "unknown prepared statement");
  EXPECT_EQ(ev[5]->Action(), "execute");
  EXPECT_EQ(ev[5]->Verb(), "unknown");
  EXPECT_EQ(ev[5]->QueryID(), QueryIdOf("unknown prepared statement"));
  EXPECT_TRUE(ev[5]->TextIsEmpty());
}

TEST(PreparedStatements, RequestShapes) {
  struct Case {
    const char* name;
    Buf request;
    size_t wantEvents;  // after the prepare event
    std::string wantText, wantReason;
  } cases[] = {
      {"iteration count 2", Execute(1, Block({0}, {1, 0}, {5}), 0, 2), 0},
      {"cursor flags 3", Execute(1, Block({0}, {1, 0}, {5}), 3), 0},
      {"cursor flags 1", Execute(1, Block({0}, {1, 0}, {5}), 1), 1, "SELECT 5"},
      {"int24", Execute(1, Block({0}, {9, 0}, Le(0xFFFFFF, 3))), 1, "SELECT -1"},
      {"unknown type", Execute(1, Block({0}, {245, 0}, {0})), 1, ""},
      {"time", Execute(1, Block({0}, {11, 0}, {0})), 1, "SELECT \"00:00:00\""},
      {"block cut in its types", Execute(1, Cat({{0}, {1}, {1}})), 1, "", "read-error"},
      {"no saved types yet", Execute(1, Cat({{0}, {0}, {5}})), 1, "", "read-error"},
      // Bytes behind the packet are the client's next (pipelined) request.
      {"bytes behind the packet", Cat({Execute(1, Block({0}, {1, 0}, {5})), Buf{1}}), 1, "SELECT 5"},
  };
  for (const Case& c : cases) {
    Session s;
    s.Prepared(1, "SELECT ?", 1);
    s.Run(c.request);
    auto ev = s.Finish();
    ASSERT_EQ(ev.size(), 1 + c.wantEvents) << c.name;
    if (c.wantEvents == 0) continue;
    EXPECT_EQ(ev[1]->Text(), c.wantText) << c.name;
    EXPECT_EQ(ev[1]->TextEmptyReason(), c.wantReason) << c.name;
  }
}

TEST(PreparedStatements, PayloadLimitAndRebuildSwitch) {
  const Buf block = Block({0}, {253, 0}, Cat({{10}, Text("0123456789")}));  // 15 bytes
  struct Case {
    uint32_t limit;
    bool rebuild;
    std::string wantText, wantReason;
  } cases[] = {
      {15, true, "SELECT \"0123456789\""},
      {14, true, "", "payload-too-long"},
      {4096, false, "", "sampling-disabled"},
  };
  for (const Case& c : cases) {
    DecoderSettings settings;
    settings.maxExecutePayload = c.limit;
    settings.rebuildEnabled = c.rebuild;
    Session s(settings);
    s.Prepared(1, "SELECT ?", 1);
    s.Run(Execute(1, block));
    auto ev = s.Finish();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1]->Text(), c.wantText) << c.limit;
    EXPECT_EQ(ev[1]->TextEmptyReason(), c.wantReason) << c.limit;
    EXPECT_EQ(ev[1]->TextIsEmpty(), c.wantText.empty());
  }
}

TEST(PreparedStatements, SplitExecuteIsAwaitedOnlyWhenRebuilt) {
  const Buf wire = Execute(1, Block({0}, {253, 0}, Cat({{10}, Text("0123456789")})));
  const Buf head(wire.begin(), wire.begin() + 20), tail(wire.begin() + 20, wire.end());
  for (bool rebuild : {true, false}) {
    DecoderSettings settings;
    settings.rebuildEnabled = rebuild;
    Session s(settings);
    s.Prepared(1, "SELECT ?", 1);
    s.cv.Client(head);
    // Awaited: the reassembly keeps the head for the rest.
    EXPECT_EQ(s.cv.BufferedRequestSegments(), rebuild ? 1u : 0u) << rebuild;
    s.cv.Client(tail);
    s.cv.Server(kOk);
    auto ev = s.Finish();
    ASSERT_EQ(ev.size(), 2u) << rebuild;
    EXPECT_EQ(ev[1]->Text(), rebuild ? "SELECT \"0123456789\"" : "") << rebuild;
  }
}

TEST(PreparedStatements, LeastRecentlyUsedLimit) {
  DecoderSettings settings;
  settings.maxPrepStmts = 500;
  Session s(settings);
  for (uint32_t id = 1; id <= 500; ++id) s.Prepared(id, "SELECT " + std::to_string(id), 0);
  s.Run(Execute(1, {}));  // executing counts as use: 2 is now the least recent
  s.Prepared(501, "SELECT 501", 0);
  // From the least recent: 3 ... 500, 1, 501. Each probe below is an
  // execute, which moves what it finds to the most recent end, and
  // registers what it does not find, evicting the least recent.
  EXPECT_FALSE(s.Known(2));  // evicted by 501; now registered, it evicts 3
  EXPECT_FALSE(s.Known(3)) << "3 was the least recent of 500";  // evicts 4
  EXPECT_TRUE(s.Known(5)) << "one statement is evicted per registration";
  EXPECT_TRUE(s.Known(1));
  EXPECT_TRUE(s.Known(501));
  // Now 6 ... 500, 2, 3, 5, 1, 501. Executing ids that were never
  // prepared obeys the same limit: 100 of them evict 6 ... 105.
  for (uint32_t id = 1000; id < 1100; ++id) s.Run(Execute(id, {}));
  EXPECT_FALSE(s.Known(105));  // evicts 106
  EXPECT_TRUE(s.Known(107));
  EXPECT_TRUE(s.Known(500));
}

TEST(PreparedStatements, ZeroLimitKeepsOnlyTheNewest) {
  DecoderSettings settings;
  settings.maxPrepStmts = 0;
  Session s(settings);
  s.Prepared(1, "SELECT 1", 0);
  s.Prepared(2, "SELECT 2", 0);
  EXPECT_TRUE(s.Known(2));
  EXPECT_FALSE(s.Known(1));  // registered now, in the place of 2
  EXPECT_FALSE(s.Known(2));
  s.Prepared(3, "SELECT 3", 0);
  s.Run(Execute(9, {}));
  EXPECT_FALSE(s.Known(3)) << "the execute of an unknown id took its place";
}

TEST(PreparedStatements, ReusedIdForgetsItsTypes) {
  Session s;
  s.Prepared(1, "SELECT ?", 1);
  s.Run(Execute(1, Block({0}, {1, 0}, {5})));
  s.Prepared(1, "SELECT ? + 1", 1);
  s.Run(Execute(1, Cat({{0}, {0}, {6}})));  // relies on types the new statement never got
  auto ev = s.Finish();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1]->Text(), "SELECT 5");
  EXPECT_NE(ev[2]->QueryID(), ev[0]->QueryID());
  EXPECT_EQ(ev[3]->QueryID(), ev[2]->QueryID());
  EXPECT_EQ(ev[3]->TextEmptyReason(), "read-error");
}

TEST(PreparedStatements, PrepareReplyWithoutItsRequest) {
  Session s;
  // The capture kept only the request's first bytes: its statement was
  // never seen whole.
  const Buf prepare = Prepare("SELECT ?");
  s.cv.Client(Buf(prepare.begin(), prepare.begin() + 8));
  s.cv.Server(PrepareOk(4, 1));
  s.Run(Execute(4, Block({0}, {1, 0}, {5})));
  auto ev = s.Finish();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->QueryID(), QueryIdOf("unknown prepared statement"));
  EXPECT_EQ(ev[1]->QueryID(), QueryIdOf("unknown prepared statement"));
  EXPECT_EQ(ev[1]->Verb(), "unknown");
  EXPECT_EQ(ev[1]->Text(), "") << "no prepared text to rebuild";
}

TEST(PreparedStatements, LastPreparedAlias) {
  Session s;
  s.Prepared(7, "SELECT ?", 1);
  s.Run(Execute(kLastPreparedStmt, Block({0}, {8, 0x80}, Le(UINT64_MAX, 8))));
  s.cv.Client(Close(kLastPreparedStmt));
  s.Run(Execute(kLastPreparedStmt, Block({0}, {1, 0}, {1})));  // nothing prepared any more
  s.Run(Execute(kLastPreparedStmt, Block({0}, {1, 0}, {1})));
  auto ev = s.Finish();
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(ev[1]->QueryID(), ev[0]->QueryID());
  EXPECT_EQ(ev[1]->Text(), "SELECT 18446744073709551615");
  EXPECT_EQ(ev[2]->Action(), "close");
  EXPECT_EQ(ev[3]->Digest(), "unknown prepared statement");
  EXPECT_EQ(ev[4]->Verb(), "unknown");
  // The alias is never registered: each execute of it, nothing prepared,
  // is an execute of an unknown statement, with the "prepare" event of one.
  EXPECT_EQ(ev[5]->Digest(), "unknown prepared statement");
  EXPECT_EQ(ev[6]->Verb(), "unknown");
}

TEST(PreparedStatements, CloseOfUnknownIdAndPipelinedQuery) {
  Session s;
  s.Prepared(1, "SELECT 1", 0);
  s.cv.Client(Cat({Close(9), Close(1), Pkt(Cat({{3}, Text("SELECT 2")}))}));
  s.cv.Server(kOk);
  auto ev = s.Finish();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1]->Action(), "close");
  EXPECT_EQ(ev[2]->Text(), "SELECT 2");
}

TEST(PreparedStatements, ResetConnectionAndChangeUserDropTheRegistry) {
  for (uint8_t cmd : {31, 17}) {
    Session s;
    s.Prepared(1, "SELECT 1", 0);
    if (cmd == 31) {
      s.Run(Pkt({31}));
    } else {
      s.Run(Pkt(Cat({{17}, Z("bob"), {0}, Z(""), {8, 0}})));
    }
    EXPECT_FALSE(s.Known(1)) << int(cmd);
  }
}

TEST(PreparedStatements, DebugQueryRendersAtOnce) {
  DecoderSettings settings;
  const uint64_t id = QueryIdOf("select ?");
  settings.SetDebugQueries({{id, true}, {id + 1, false}});
  EXPECT_FALSE(settings.IsDebugQuery(id + 1));
  Session s(settings);
  s.Prepared(1, "SELECT ?", 1);
  ASSERT_EQ(s.cv.Events()[0]->QueryID(), id);
  s.Run(Execute(1, Block({0}, {1, 0}, {3})));
  auto ev = s.Finish();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Text(), "SELECT 3");
}

// A statement prepared with a password function or on an account table
// runs with the password as its value: no execute of it is rebuilt, also
// for a debugged family, and no log line holds the value.
TEST(PreparedStatements, ExecutesOfWithheldStatementsStayWithheld) {
  char dir[] = "/tmp/zq-mysql-withheld.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/agent.log";
  ASSERT_TRUE(log::UseLogfile(path).ok());
  log::SetLevel(log::kDebug);
  const char* texts[] = {
      "SELECT PASSWORD(?)",
      "DO OLD_PASSWORD(?)",
      "UPDATE mysql.user SET authentication_string = ? WHERE User = 'u'",
      "SET PASSWORD = ?",
      // Keys and application passwords.
      "SELECT AES_ENCRYPT('data', ?)",
      "SELECT DECODE(c, ?) FROM t",
      "SELECT id FROM users WHERE password = ?",
      "UPDATE users SET `pwd` = ? WHERE id = 1",
      "INSERT INTO users (passwd) VALUES (?)",
  };
  for (const char* text : texts) {
    DecoderSettings settings;
    {
      Session probe;
      probe.Prepared(1, text, 1);
      settings.SetDebugQueries({{probe.cv.Events()[0]->QueryID(), true}});
    }
    Session s(settings);
    s.Prepared(1, text, 1);
    s.Run(Execute(1, Block({0}, {253, 0}, Cat({{7}, Text("Qwzxkjv")}))));
    s.Run(Execute(1, Cat({{0}, {0}, {7}, Text("Qwzxkjv")})));  // the types saved by the first
    auto ev = s.Finish();
    ASSERT_EQ(ev.size(), 3u) << text;
    for (const auto& e : ev) {
      EXPECT_TRUE(e->TextIsEmpty()) << text;
      EXPECT_EQ(e->Text(), "") << text;
      EXPECT_EQ(e->TextEmptyReason(), "sensitive-data") << text;
      EXPECT_EQ(e->QueryID(), ev[0]->QueryID()) << text;
    }
  }
  log::SetLevel(log::kInfo);
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str().find("Qwzxkjv"), std::string::npos) << all.str();
  EXPECT_NE(all.str().find("Debug OnRequest"), std::string::npos) << all.str();  // the family was debugged
}

// SQL-level prepared statements of a connection: EXECUTE ... USING shows
// its values only where the connection prepared the name from a literal
// that carries no secret; a withheld preparation, one from a variable, and
// a reset of the connection leave the name unknown.
TEST(PreparedStatements, SqlLevelNamesOfTheConnection) {
  auto query = [](std::string_view sql) { return Pkt(Cat({{3}, Text(sql)})); };
  Session s;
  const char* texts[] = {
      "PREPARE plain FROM 'SELECT ?'",
      "EXECUTE plain USING 'shown'",
      "PREPARE sec FROM 'ALTER USER app IDENTIFIED BY ?'",
      "EXECUTE sec USING 'Qwzxkjv'",
      "SET @k = 'Qwzxkjv'; EXECUTE sec USING @k",
      "PREPARE dyn FROM @s",
      "EXECUTE dyn USING 'Qwzxkjv'",
  };
  for (const char* t : texts) s.Run(query(t));
  s.Run(Pkt({31}));  // COM_RESET_CONNECTION
  s.Run(query("EXECUTE plain USING 'Qwzxkjv'"));
  auto ev = s.Finish();
  ASSERT_EQ(ev.size(), 9u);
  const bool withheld[] = {false, false, true, true, true, false, true, false, true};
  for (size_t i = 0; i < ev.size(); ++i) {
    if (i == 7) continue;  // the reset
    EXPECT_EQ(ev[i]->TextEmptyReason() == "sensitive-data", withheld[i]) << i << ": " << ev[i]->Text();
    EXPECT_EQ(ev[i]->Text().find("Qwzxkjv"), std::string::npos) << i;
  }
  EXPECT_EQ(ev[1]->Text(), "EXECUTE plain USING 'shown'");
}

// The event of an execute is read by two tasks after the fan-out; the
// rebuilt text is rendered once and both see it whole.
TEST(PreparedStatements, RebuiltTextSharedByTwoReaders) {
  Session s;
  s.Prepared(1, "SELECT ?, ?", 2);
  for (int i = 0; i < 50; ++i) {
    s.Run(Execute(1, Block({0}, {253, 0, 8, 0}, Cat({{5}, Text("hello"), Le(uint64_t(i), 8)}))));
  }
  auto ev = s.Finish();
  ASSERT_EQ(ev.size(), 51u);
  for (int i = 1; i <= 50; ++i) {
    const query::QueryEventPtr e = ev[size_t(i)];
    std::string a, b;
    bool emptyA = true, emptyB = true;
    std::thread t1([&] {
      emptyA = e->TextIsEmpty();
      a = e->Text();
    });
    std::thread t2([&] {
      b = e->Text();
      emptyB = e->TextIsEmpty();
    });
    t1.join();
    t2.join();
    const std::string want = "SELECT \"hello\", " + std::to_string(i - 1);
    EXPECT_EQ(a, want);
    EXPECT_EQ(b, want);
    EXPECT_FALSE(emptyA);
    EXPECT_FALSE(emptyB);
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql

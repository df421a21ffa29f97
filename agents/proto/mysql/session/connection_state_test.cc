// The state machine on crafted exchanges: what MariaDB does not produce
// (MySQL 8 logins, protocol 9, 0xFE terminators carrying session state,
// pipelined closes) and the edge cases of the handler contract.
#include "agents/proto/mysql/session/connection_state.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "agents/proto/mysql/session/admin_commands.h"
#include "agents/proto/mysql/codec/capabilities.h"
#include "agents/proto/mysql/testing/replay.h"
#include "agents/proto/mysql/testing/handshake.h"
#include "agents/proto/mysql/testing/streams.h"

namespace zq::agents::proto::mysql {
namespace {

using testing::AddSegment;
using testing::Cat;
using testing::Greeting;
using testing::kClientCaps;
using testing::Login;
using testing::LoginOk;
using testing::Le;
using testing::Pkt;
using testing::RecordingSink;
using testing::Segment;
using testing::Text;
using testing::Z;
using Cmd = MySQLProtocolCommand;
using std::chrono::microseconds;

Segment Ok(uint16_t status = 0x0002, uint8_t rows = 0, uint8_t warnings = 0) {
  return Pkt({0x00, rows, 0x00, uint8_t(status), uint8_t(status >> 8), warnings, 0x00});
}
Segment Eof(uint16_t status = 0x0002) { return Pkt({0xFE, 0, 0, uint8_t(status), uint8_t(status >> 8)}); }
Segment Err(uint16_t code) { return Pkt(Cat({{0xFF, uint8_t(code), uint8_t(code >> 8)}, Text("#42000oops")})); }
Segment Query(std::string_view text) { return Pkt(Cat({{0x03}, Text(text)})); }
Segment Column() { return Pkt(Cat({{3}, Text("def"), {0, 0, 0, 1, 'c', 1, 'c', 0x0c, 0x3f, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0}})); }
Segment Row(std::string_view v) { return Pkt(Cat({{uint8_t(v.size())}, Text(v)})); }

struct Session {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  MySQLConnectionState st{sink->events};
  PacketTime now{std::chrono::seconds(1'700'000'000)};

  PacketTime Tick() { return now += microseconds(100); }

  // One message as reassembly delivers it: each segment at once while the
  // handler consumes what it is offered; once it asks for more, the later
  // segments are buffered and the whole message is offered again (while
  // packets get consumed) at the flush.
  DecoderResponse Deliver(bool request, const std::vector<Segment>& segs) {
    tcp::stream::tcpStream s;
    auto offer = [&] {
      TcpReader r(&s);
      return request ? st.OnRequest(s.packets.back().Timestamp, r) : st.OnResponse(s.packets.back().Timestamp, r);
    };
    DecoderResponse res{};
    size_t next = 0;
    while (next < segs.size()) {
      s.packets.clear();
      AddSegment(s, segs[next++], request, Tick());
      res = offer();
      if (res != DecoderResponse::kConsumed) break;
    }
    if (res != DecoderResponse::kIncomplete || next == segs.size()) return res;
    for (; next < segs.size(); ++next) AddSegment(s, segs[next], request, Tick());
    for (int i = 0; i < 100; ++i) {
      const size_t before = s.packets.size();
      res = offer();
      if (res != DecoderResponse::kIncomplete || s.packets.size() >= before || s.packets.empty()) break;
    }
    return res;
  }
  DecoderResponse Request(const std::vector<Segment>& segs) {
    st.OnReset();
    return Deliver(true, segs);
  }
  DecoderResponse Response(const std::vector<Segment>& segs) { return Deliver(false, segs); }

  void LoggedIn(uint32_t caps = kClientCaps) {
    ASSERT_EQ(Response({Greeting(false)}), DecoderResponse::kConsumed);
    ASSERT_EQ(Request({Login(caps)}), DecoderResponse::kConsumed);
    ASSERT_EQ(Response({Ok()}), DecoderResponse::kConsumed);
    sink->cycles.clear();
  }
  const Cycle& Last() { return sink->cycles.back(); }
};

TEST(ConnectionState, GreetingAndLogin) {
  const Segment notAGreeting = Pkt({0x03, 'x', 'y', 'z', 'w', 'v', 'u'});
  {
    // Not a greeting: the handshake has not begun, so the client's next
    // packet is still read as its login.
    Session s;
    EXPECT_EQ(s.Response({notAGreeting}), DecoderResponse::kConsumed);
    EXPECT_EQ(s.Request({Login()}), DecoderResponse::kConsumed);
    EXPECT_EQ(s.Response({LoginOk()}), DecoderResponse::kConsumed);
    ASSERT_EQ(s.sink->cycles.size(), 1u);
    EXPECT_EQ(s.Last().text, "LOGIN user=app db=shop");
    EXPECT_EQ(s.Last().connectionId, 0u);
  }
  Session s;
  EXPECT_EQ(s.Response({notAGreeting}), DecoderResponse::kConsumed);
  EXPECT_EQ(s.Response({Greeting(false)}), DecoderResponse::kConsumed);
  EXPECT_EQ(s.Request({Login()}), DecoderResponse::kConsumed);
  EXPECT_EQ(s.Response({Ok()}), DecoderResponse::kConsumed);
  ASSERT_EQ(s.sink->cycles.size(), 1u);
  EXPECT_EQ(s.Last().digest, "login");
  EXPECT_EQ(s.Last().text, "LOGIN user=app db=shop");
  EXPECT_EQ(s.Last().user, "app");
  EXPECT_EQ(s.Last().database, "shop");
  EXPECT_EQ(s.Last().connectionId, 42u);
}

// MySQL 8's caching_sha2_password: the server answers the login with
// "fast auth OK" (0x01 0x03) and then OK.
TEST(ConnectionState, CachingSha2Login) {
  for (bool oneSegment : {true, false}) {
    Session s;
    s.Response({Greeting(false, "caching_sha2_password")});
    s.Request({Login()});
    Segment fast = Pkt({0x01, 0x03}, 2), ok = Ok();
    if (oneSegment) {
      s.Response({Cat({fast, ok})});
    } else {
      s.Response({fast});
      s.Response({ok});
    }
    ASSERT_EQ(s.sink->cycles.size(), 1u) << oneSegment;
    EXPECT_EQ(s.Last().user, "app");
    EXPECT_EQ(s.Last().error, 0);
    EXPECT_EQ(s.Request({Query("SELECT 1")}), DecoderResponse::kConsumed);
    s.Response({Ok()});
    EXPECT_EQ(s.Last().text, "SELECT 1");
    EXPECT_EQ(s.Last().user, "app");
  }
}

// A protocol-9 greeting ends the handshake: no login follows that is read,
// and the frames of the first request tell the compressed protocol (which
// only a connection past its handshake looks for).
TEST(ConnectionState, Protocol9Greeting) {
  Session s;
  s.Response({testing::Protocol9Greeting(5)});
  s.Request({testing::UnplacedRequest()});
  s.Response({testing::UnplacedReply()});
  ASSERT_EQ(s.sink->cycles.size(), 1u);
  EXPECT_EQ(s.Last().text, "SELECT 0");
  EXPECT_EQ(s.Last().connectionId, 5u);
  EXPECT_EQ(s.st.protocol(), MySQLProtocol::kCompressed);
}

TEST(ConnectionState, EncryptedConnectionsStopTracking) {
  Segment hello = {22, 3, 1, 0, 4, 1, 0, 0, 0};
  {
    Session s;
    EXPECT_EQ(s.Request({hello}), DecoderResponse::kStopTracking);
  }
  {
    Session s;
    EXPECT_EQ(s.Request({Cat({hello, {20, 3, 3, 0, 1, 1}})}), DecoderResponse::kStopTracking);
  }
  {
    // An SSL request behind a greeting that offered SSL.
    Session s;
    s.Response({Greeting(true)});
    Segment sslRequest = Pkt(Cat({Le(kClientCaps | kCapSsl, 4), Le(1 << 24, 4), {45}, Segment(23, 0)}), 1);
    EXPECT_EQ(s.Request({sslRequest}), DecoderResponse::kStopTracking);
  }
}

TEST(ConnectionState, PingAndSizes) {
  Session s;
  s.LoggedIn();
  EXPECT_EQ(s.Request({Pkt({14})}), DecoderResponse::kConsumed);
  s.Response({Ok()});
  ASSERT_EQ(s.sink->cycles.size(), 1u);
  EXPECT_EQ(s.Last().digest, "protocol com_ping");
  EXPECT_EQ(s.Last().verb, "protocol");
  EXPECT_EQ(s.Last().queryID, CommandQueryID(Cmd::kPing));
  s.Request({Pkt({14, 0})});  // a 2-byte ping is no ping
  s.Response({Ok()});
  EXPECT_EQ(s.sink->cycles.size(), 1u);
}

TEST(AdminCommands, PlausibleSizes) {
  struct Case {
    Segment payload;
    bool accepted;
  } cases[] = {
      {{4, 't', '1', 0}, true},         // COM_FIELD_LIST with a table name
      {{4, 0, '1', 0}, false},          // empty table name
      {{4, 't', '1'}, false},           // no terminating zero
      {{7, 1}, true},  {{7}, false},    // COM_REFRESH
      {{8}, true},     {{8, 0}, true},  {{8, 0x10}, true}, {{8, 1}, false},
      {{9}, true},     {{9, 0}, false}, {{31}, true},      {{29}, true},
      {{12, 1, 0, 0, 0}, true},         {{12, 1, 0, 0}, false},
      {{26, 1, 0, 0, 0}, true},
      {Cat({{18}, Segment(4, 0), {1, 0}, Segment(5, 0)}), true},
      {Cat({{18}, Segment(4, 0), {2, 0}, Segment(5, 0)}), false},
      {Cat({{21}, Segment(20, 0)}), true}, {Cat({{21}, Segment(19, 0)}), false},
      {{27, 0, 0}, true},               {Cat({{28}, Segment(8, 0)}), true},
      {Cat({{30}, Segment(19, 0)}), true},
      {{0}, false},    {{5, 'd', 'b'}, false}, {{16}, false}, {{32}, false},
  };
  for (auto& c : cases) {
    auto s = testing::MakeStream({Pkt(c.payload)}, true);
    TcpReader r(&s);
    EXPECT_EQ(isAdminCommand(static_cast<Cmd>(c.payload[0]), r), c.accepted) << int(c.payload[0]) << " "
                                                                             << c.payload.size();
    EXPECT_EQ(r.PayloadStats().readableBytes, 0u);  // consumed either way
  }
  auto partial = testing::MakeStream({{1, 0, 0, 0}}, true);
  TcpReader r(&partial);
  EXPECT_FALSE(isAdminCommand(Cmd::kPing, r));
}

TEST(ConnectionState, SendLongData) {
  Session s;
  s.LoggedIn();
  EXPECT_EQ(s.Request({Pkt({24, 1, 0, 0, 0, 0, 0})}), DecoderResponse::kConsumed);
  ASSERT_EQ(s.sink->cycles.size(), 1u);  // at once: the server sends no reply
  EXPECT_EQ(s.Last().duration, microseconds(1));
  s.Request({Pkt({24, 1, 0, 0, 0, 0})});
  EXPECT_EQ(s.sink->cycles.size(), 1u);
}

TEST(ConnectionState, PipelinedStatementClose) {
  Session s;
  s.LoggedIn();
  s.Request({Pkt(Cat({{22}, Text("SELECT ?")}))});
  s.Response({Cat({Pkt({0x00, 7, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0}), Column(), Eof(), Column(), Eof()})});
  ASSERT_EQ(s.sink->cycles.size(), 1u);
  const uint64_t family = s.Last().queryID;
  s.sink->cycles.clear();
  // Close 7 and, in the same segment, two closes of unknown ids and a query.
  Segment bytes = Cat({Pkt({25, 7, 0, 0, 0}), Pkt({25, 8, 0, 0, 0}), Pkt({25, 9, 0, 0, 0}),
                        Query("SELECT 2")});
  EXPECT_EQ(s.Request({bytes}), DecoderResponse::kConsumed);
  ASSERT_EQ(s.sink->cycles.size(), 1u);
  EXPECT_EQ(s.Last().action, "close");
  EXPECT_EQ(s.Last().verb, "deallocate");
  EXPECT_EQ(s.Last().queryID, family) << "the close of a statement prepared";
  // The query behind the closes awaits its reply.
  s.Response({Ok()});
  ASSERT_EQ(s.sink->cycles.size(), 2u);
  EXPECT_EQ(s.Last().text, "SELECT 2");
  // 7 is closed: executing it executes an unknown statement.
  s.Request({Pkt(Cat({{23, 7, 0, 0, 0, 0, 1, 0, 0, 0}}))});
  s.Response({Ok()});
  EXPECT_EQ(s.Last().verb, "unknown");
}

// MariaDB connectors may execute "the statement prepared last" as id -1.
TEST(ConnectionState, ExecuteOfTheLastPreparedStatement) {
  Session s;
  s.LoggedIn();
  s.Request({Pkt(Cat({{22}, Text("SELECT ?")}))});
  s.Response({Cat({Pkt({0x00, 7, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0}), Column(), Eof(), Column(), Eof()})});
  // One LONGLONG parameter, bound with its type: the text is rebuilt.
  s.Request({Pkt(Cat({{23, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0, 0},
                          {0x00, 0x01, 0x08, 0x00, 5, 0, 0, 0, 0, 0, 0, 0}}))});
  s.Response({Ok()});
  ASSERT_EQ(s.sink->cycles.size(), 2u);
  EXPECT_EQ(s.Last().action, "execute");
  EXPECT_EQ(s.Last().text, "SELECT 5");
}

TEST(ConnectionState, PasswordsNeverTravel) {
  Session s;
  s.LoggedIn();
  for (const char* q : {"SET PASSWORD FOR 'u'@'%' = PASSWORD('hunter2')",
                        "CREATE USER 'u'@'%' IDENTIFIED BY 'hunter2'",
                        "ALTER\n  USER 'u'@'%' IDENTIFIED BY 'hunter2'"}) {
    s.Request({Query(q)});
    s.Response({Ok()});
    EXPECT_EQ(s.Last().text, "") << q;
    EXPECT_EQ(s.Last().digest.find("hunter2"), std::string::npos) << q;
  }
  for (const char* q : {"CREATE TABLE t (password VARCHAR(10))", "ALTER TABLE users ADD x INT"}) {
    s.Request({Query(q)});
    s.Response({Ok()});
    EXPECT_EQ(s.Last().text, q);
  }
}

TEST(ConnectionState, RequestAndResponseEdges) {
  Session s;
  s.LoggedIn();
  EXPECT_EQ(s.Request({Query("SELECT 1")}), DecoderResponse::kConsumed);
  // A second query before the response is dropped.
  EXPECT_EQ(s.Deliver(true, {Query("SELECT 2")}), DecoderResponse::kConsumed);
  // A lone header waits for its payload.
  EXPECT_EQ(s.Response({{7, 0, 0, 1}}), DecoderResponse::kIncomplete);
  EXPECT_EQ(s.Response({Ok()}), DecoderResponse::kConsumed);
  ASSERT_EQ(s.sink->cycles.size(), 1u);
  EXPECT_EQ(s.Last().text, "SELECT 1");
  // A query in two segments is decoded when it is whole.
  Segment q = Query("SELECT name FROM t");
  EXPECT_EQ(s.Request({Segment(q.begin(), q.begin() + 6), Segment(q.begin() + 6, q.end())}),
            DecoderResponse::kConsumed);
  s.Response({Err(1146)});
  EXPECT_EQ(s.Last().text, "SELECT name FROM t");
  EXPECT_EQ(s.Last().error, 1146);
}

TEST(ConnectionState, ResultSetsOverManySegments) {
  Session s;
  s.LoggedIn();
  s.Request({Query("SELECT c FROM t")});
  std::vector<Segment> segs = {Cat({Pkt({1}), Column(), Eof()})};
  for (int i = 0; i < 50; ++i) segs.push_back(Row("row"));
  Segment last = Eof(0x0002 | 0x0020);
  segs.push_back(Segment(last.begin(), last.begin() + 3));
  segs.push_back(Segment(last.begin() + 3, last.end()));
  EXPECT_EQ(s.Response(segs), DecoderResponse::kConsumed);
  ASSERT_EQ(s.sink->cycles.size(), 1u);
  EXPECT_EQ(s.Last().flags, 0x0020);
}

TEST(ConnectionState, MultiResultsAndTheirTime) {
  Session s;
  s.LoggedIn();
  s.Request({Query("SELECT 1; SELECT 2; DO 3")});
  const PacketTime first = s.now + microseconds(100);
  // First result set in one message, then the rest arrives later.
  EXPECT_EQ(s.Response({Cat({Pkt({1}), Column(), Eof(), Row("1"), Eof(0x000A)})}), DecoderResponse::kIncomplete);
  EXPECT_TRUE(s.sink->cycles.empty()) << "more results follow";
  tcp::stream::tcpStream rest;
  AddSegment(rest, Cat({Pkt({1}), Column(), Eof(), Row("2"), Eof(0x000A), Err(1064)}), false, s.Tick());
  TcpReader r(&rest);
  EXPECT_EQ(s.st.OnResponse(rest.packets.back().Timestamp, r), DecoderResponse::kConsumed);
  ASSERT_EQ(s.sink->cycles.size(), 1u);
  EXPECT_EQ(s.Last().error, 1064);
  EXPECT_EQ(s.Last().timestamp + s.Last().duration, rest.packets.back().Timestamp);
  EXPECT_NE(s.Last().timestamp + s.Last().duration, first);
}

// CLIENT_DEPRECATE_EOF: no EOF after the columns; each result set ends with
// an OK packet whose header is 0xFE, here one long enough (session-state
// information) to look like a row by its size.
TEST(ConnectionState, DeprecateEofTerminators) {
  Session s;
  s.LoggedIn(kClientCaps | kCapDeprecateEof);
  Segment longEnd = Pkt(Cat({{0xFE, 0, 0, 0x0A, 0x00, 3, 0}, {0x40, 0x05, 0x00, 0x03, 'a', 'b', 'c'}}));
  Segment end = Pkt({0xFE, 0, 0, 0x02, 0x00, 1, 0});
  s.Request({Query("SELECT a; SELECT b")});
  EXPECT_EQ(s.Response({Cat({Pkt({1}), Column(), Row("x"), longEnd, Pkt({1}), Column(), end})}),
            DecoderResponse::kConsumed);
  ASSERT_EQ(s.sink->cycles.size(), 1u);
  EXPECT_EQ(s.Last().warnings, 4u);
  // Without the capability the same bytes are not a result set.
  Session plain;
  plain.LoggedIn();
  plain.Request({Query("SELECT a")});
  EXPECT_EQ(plain.Response({Cat({Pkt({1}), Column(), Row("x"), Eof()})}), DecoderResponse::kConsumed);
  EXPECT_EQ(plain.sink->cycles.size(), 1u);
}

// The capability is fixed at login: neither a COM_RESET_CONNECTION nor a
// COM_INIT_DB the state machine refuses nor a change of user forgets it,
// so later result sets keep their warnings, status and an ERR after rows.
TEST(ConnectionState, DeprecateEofOutlivesResetsAndRefusedRequests) {
  Segment end = Pkt({0xFE, 0, 0, 0x22, 0x00, 2, 0});  // status 0x0020, 2 warnings
  const std::vector<std::pair<const char*, std::vector<Segment>>> before = {
      {"reset connection", {Pkt({31}), Ok()}},
      {"refused init db", {Pkt(Cat({{2}, Text("a/b")})), Ok()}},
      {"init db of an unknown database", {Pkt(Cat({{2}, Text("nodb")})), Err(1049)}},
      {"change of user", {Pkt(Cat({{17}, Z("bob"), {0}, Z(""), {8, 0}, Z("mysql_native_password")})), Ok()}},
  };
  for (const auto& [name, exchange] : before) {
    Session s;
    s.LoggedIn(kClientCaps | (1u << 24));
    s.Request({exchange[0]});
    s.Response({exchange[1]});
    s.sink->cycles.clear();
    s.Request({Query("SELECT a")});
    EXPECT_EQ(s.Response({Cat({Pkt({1}), Column(), Row("x"), end})}), DecoderResponse::kConsumed) << name;
    ASSERT_EQ(s.sink->cycles.size(), 1u) << name;
    EXPECT_EQ(s.Last().warnings, 2u) << name;
    EXPECT_EQ(s.Last().flags, 0x0020) << name;
    s.Request({Query("SELECT b")});
    s.Response({Cat({Pkt({1}), Column(), Row("x"), Err(1317)})});
    EXPECT_EQ(s.Last().error, 1317) << name;
  }
}

// MariaDB clients that cache metadata get a metadata-follows byte behind
// the column count; 0 means no column definitions are sent.
TEST(ConnectionState, MetadataFollowsByte) {
  Session s;
  s.LoggedIn();
  s.Request({Query("SELECT a")});
  EXPECT_EQ(s.Response({Cat({Pkt({1, 1}), Column(), Eof(), Row("x"), Eof()})}), DecoderResponse::kConsumed);
  s.Request({Query("SELECT b")});
  EXPECT_EQ(s.Response({Cat({Pkt({1, 0}), Eof(), Row("x"), Row("y"), Eof(0x0022)})}), DecoderResponse::kConsumed);
  ASSERT_EQ(s.sink->cycles.size(), 2u);
  EXPECT_EQ(s.Last().flags, 0x0020);
}

Segment ZFrame(const Segment& plain, uint8_t seq) {
  uLongf n = compressBound(uLong(plain.size()));
  Segment z(n);
  compress(z.data(), &n, plain.data(), uLong(plain.size()));
  z.resize(n);
  uint32_t u = uint32_t(plain.size());
  return Cat({{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), seq, uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16)}, z});
}

// A compressed response spread over several calls resumes where it
// stopped, each frame inflated once.
TEST(ConnectionState, CompressedResponseOverSeveralCalls) {
  Session s;
  s.LoggedIn();
  Segment q = Query("SELECT c FROM t");
  Segment stored = Cat({{uint8_t(q.size()), 0, 0, 0, 0, 0, 0}, q});
  EXPECT_EQ(s.Request({stored}), DecoderResponse::kConsumed);
  EXPECT_EQ(s.st.protocol(), MySQLProtocol::kCompressed);
  Segment rows;
  for (int i = 0; i < 40; ++i) rows = Cat({rows, Row("some row value " + std::to_string(i))});
  Segment f1 = ZFrame(Cat({Pkt({1}), Column(), Eof(), rows}), 1);
  Segment f2 = ZFrame(Cat({rows, Eof(0x0012)}), 2);
  Segment all = Cat({f1, f2});
  tcp::stream::tcpStream st;
  size_t cut1 = f1.size() / 2, cut2 = f1.size() + 5;
  AddSegment(st, Segment(all.begin(), all.begin() + long(cut1)), false, s.Tick());
  TcpReader r1(&st);
  EXPECT_EQ(s.st.OnResponse(st.packets.back().Timestamp, r1), DecoderResponse::kIncomplete);
  AddSegment(st, Segment(all.begin() + long(cut1), all.begin() + long(cut2)), false, s.Tick());
  TcpReader r2(&st);
  EXPECT_EQ(s.st.OnResponse(st.packets.back().Timestamp, r2), DecoderResponse::kIncomplete);
  AddSegment(st, Segment(all.begin() + long(cut2), all.end()), false, s.Tick());
  TcpReader r3(&st);
  EXPECT_EQ(s.st.OnResponse(st.packets.back().Timestamp, r3), DecoderResponse::kConsumed);
  ASSERT_EQ(s.sink->cycles.size(), 1u);
  EXPECT_EQ(s.Last().flags, 0x0010);
}

// A fault raised while decoding (here a broken calling contract: the
// handler asked to be offered its bytes again, and is offered fewer than it
// already walked) stays inside the handler: the connection starts over,
// its handshake and identity forgotten, so the client's next packet is
// read as a login.
TEST(ConnectionState, FaultWhileDecodingClearsTheConnection) {
  Session s;
  s.LoggedIn();
  s.Request({Query("SELECT 1")});
  const Segment rows = Cat({Pkt({1}), Column(), Eof(), Row("a")});
  tcp::stream::tcpStream held;
  AddSegment(held, Cat({rows, {5, 0}}), false, s.Tick());  // a row's header cut short
  TcpReader r(&held);
  ASSERT_EQ(s.st.OnResponse(held.packets.back().Timestamp, r), DecoderResponse::kIncomplete);
  EXPECT_EQ(s.Deliver(false, {Row("b")}), DecoderResponse::kConsumed);
  ASSERT_EQ(s.sink->cycles.size(), 1u);  // the query's cycle ends with the connection
  EXPECT_EQ(s.Last().text, "SELECT 1");
  EXPECT_EQ(s.Request({Login(kClientCaps, "other")}), DecoderResponse::kConsumed);
  s.Response({LoginOk()});
  ASSERT_EQ(s.sink->cycles.size(), 2u);
  EXPECT_EQ(s.Last().text, "LOGIN user=other db=shop");
  EXPECT_EQ(s.Last().connectionId, 0u);
}

// A request offered while the response is in flight, without a reset
// first, crossed that response on the wire: it waits behind it and
// becomes the cycle when the response ends, with its own response.
TEST(ConnectionState, RequestThatCrossedTheResponseWaitsBehindIt) {
  Session s;
  s.LoggedIn();
  s.Request({Query("SELECT 1")});
  s.Response({Cat({Pkt({1}), Column(), Eof()})});  // rows still to come
  EXPECT_EQ(s.Deliver(true, {Query("SELECT 2")}), DecoderResponse::kConsumed);
  EXPECT_TRUE(s.sink->cycles.empty()) << "the response in flight goes on";
  EXPECT_EQ(s.Response({Cat({Row("a"), Eof(), Err(1146)})}), DecoderResponse::kConsumed);
  ASSERT_EQ(s.sink->cycles.size(), 2u);
  EXPECT_EQ(s.sink->cycles[0].text, "SELECT 1");
  EXPECT_EQ(s.sink->cycles[0].error, 0);
  EXPECT_EQ(s.sink->cycles[1].text, "SELECT 2");
  EXPECT_EQ(s.sink->cycles[1].error, 1146);
}

}  // namespace
}  // namespace zq::agents::proto::mysql

namespace zq::agents::proto::mysql {
namespace {

// A key reused by a new connection (after a FIN the capture missed) starts
// with a fresh connection's protocol: the SYN clears the state, and when
// the SYN was missed too, the new connection's greeting does.
TEST(ConnectionState, NewConnectionOnATrackedKeyStartsFresh) {
  for (bool synSeen : {true, false}) {
    Session s;
    s.LoggedIn();
    Segment q = Query("SELECT 1");
    s.Request({Cat({{uint8_t(q.size()), 0, 0, 0, 0, 0, 0}, q})});
    Segment ok = Ok();
    s.Response({Cat({{uint8_t(ok.size()), 0, 0, 1, 0, 0, 0}, ok})});
    ASSERT_EQ(s.st.protocol(), MySQLProtocol::kCompressed);
    ASSERT_EQ(s.sink->cycles.size(), 1u);
    s.sink->cycles.clear();
    if (synSeen) {
      s.st.OnClear();  // what reassembly does on a SYN
    } else {
      s.st.OnReset();  // a response under a new acknowledgement
    }
    ASSERT_EQ(s.Response({Greeting(false)}), DecoderResponse::kConsumed);
    EXPECT_EQ(s.st.protocol(), MySQLProtocol::kUnknown) << synSeen;
    s.Request({Login(kClientCaps, "other")});
    s.Response({Ok()});
    s.Request({Query("SELECT 2")});
    s.Response({Ok()});
    ASSERT_EQ(s.sink->cycles.size(), 2u) << synSeen;
    EXPECT_EQ(s.sink->cycles[0].text, "LOGIN user=other db=shop") << synSeen;
    EXPECT_EQ(s.sink->cycles[1].text, "SELECT 2") << synSeen;
    EXPECT_EQ(s.sink->cycles[1].user, "other") << synSeen;
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql

#include <fstream>
#include <sstream>

#include "log/log.h"

namespace zq::agents::proto::mysql {
namespace {

// The diagnostic lines: the warning count of an OK packet at DEBUG, and the
// request and response lines of a debugged query id.
TEST(ConnectionState, DiagnosticLines) {
  char dir[] = "/tmp/zq-mysql-diag.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/agent.log";
  ASSERT_TRUE(log::UseLogfile(path).ok());
  log::SetLevel(log::kDebug);
  uint64_t id = 0;
  {
    Session probe;
    probe.LoggedIn();
    probe.Request({Query("SELECT 1")});
    probe.Response({Ok()});
    ASSERT_EQ(probe.sink->cycles.size(), 1u);
    id = probe.Last().queryID;
  }
  DecoderSettings settings;
  settings.SetDebugQueries({{id, true}});
  auto sink = std::make_shared<RecordingSink>();
  MySQLConnectionState st(sink->events, DecoderContext::From(settings));
  auto deliver = [&](bool request, const Segment& bytes) {
    tcp::stream::tcpStream s;
    AddSegment(s, bytes, request, PacketTime(std::chrono::seconds(1'700'000'001)));
    TcpReader r(&s);
    if (request) {
      st.OnReset();
      st.OnRequest(s.packets.back().Timestamp, r);
    } else {
      st.OnResponse(s.packets.back().Timestamp, r);
    }
  };
  deliver(false, Greeting(false));
  deliver(true, Login());
  deliver(false, Ok());
  deliver(true, Query("SELECT 2"));
  deliver(false, Ok(0x0002, 0, 3));
  log::SetLevel(log::kInfo);
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const std::string hex = fmt::format("{:016x}", id);
  EXPECT_NE(text.find("Warnings: 3"), std::string::npos) << text;
  EXPECT_NE(text.find("Debug OnRequest " + hex), std::string::npos) << text;
  EXPECT_NE(text.find("Debug OnResponse " + hex), std::string::npos) << text;
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace zq::agents::proto::mysql

namespace zq::agents::proto::mysql {
namespace {

// Requests written at once: each gets its own event, in order, paired with
// its own response, whether the responses share a segment or not; a
// second request in its own segment waits for its turn; MariaDB's direct
// execute (prepare and execute of id -1 in one segment) gives both events.
TEST(ConnectionState, PipelinedRequests) {
  for (bool oneResponseSegment : {true, false}) {
    Session s;
    s.LoggedIn();
    EXPECT_EQ(s.Request({Cat({Query("SELECT 1"), Query("SELECT 2"), Query("SELECT 3")})}),
              DecoderResponse::kConsumed);
    std::vector<Segment> replies = {Cat({Pkt({1}), Column(), Eof(), Row("1"), Eof()}), Err(1146),
                                    Ok(0x0002, 4)};
    if (oneResponseSegment) {
      s.Response({Cat({replies[0], replies[1], replies[2]})});
    } else {
      for (const auto& r : replies) s.Response({r});
    }
    ASSERT_EQ(s.sink->cycles.size(), 3u) << oneResponseSegment;
    EXPECT_EQ(s.sink->cycles[0].text, "SELECT 1");
    EXPECT_EQ(s.sink->cycles[0].error, 0);
    EXPECT_EQ(s.sink->cycles[1].text, "SELECT 2");
    EXPECT_EQ(s.sink->cycles[1].error, 1146);
    EXPECT_EQ(s.sink->cycles[2].text, "SELECT 3");
    EXPECT_EQ(s.sink->cycles[2].affectedRows, 4u);
  }
  {
    Session s;
    s.LoggedIn();
    s.Request({Query("SELECT SLEEP(1)")});
    s.Deliver(true, {Query("SELECT 2")});  // before the first response
    s.Response({Ok()});
    s.Response({Err(1064)});
    ASSERT_EQ(s.sink->cycles.size(), 2u);
    EXPECT_EQ(s.sink->cycles[0].text, "SELECT SLEEP(1)");
    EXPECT_EQ(s.sink->cycles[0].error, 0);
    EXPECT_EQ(s.sink->cycles[1].text, "SELECT 2");
    EXPECT_EQ(s.sink->cycles[1].error, 1064);
  }
  {
    Session s;
    s.LoggedIn();
    s.Request({Cat({Pkt(Cat({{22}, Text("SELECT ? + 1")})),
                     Pkt(Cat({{23, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0, 0}, {0x00, 0x01, 0x03, 0x00, 41, 0, 0, 0}}))})});
    s.Response({Cat({Pkt({0x00, 9, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0}), Column(), Eof(), Column(), Eof(),
                      Pkt({1}), Column(), Eof(), Row("42"), Eof()})});
    ASSERT_EQ(s.sink->cycles.size(), 2u);
    EXPECT_EQ(s.sink->cycles[0].action, "prepare");
    EXPECT_EQ(s.sink->cycles[0].text, "SELECT ? + 1");
    EXPECT_EQ(s.sink->cycles[1].action, "execute");
    EXPECT_EQ(s.sink->cycles[1].text, "SELECT 41 + 1");
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql

// The compressed protocol through the capture layer's real reassembly, its
// frames cut into segments at every byte, as client libraries write them:
// some put a frame's 7-byte header in a segment of its own, some the
// header of the packet inside it too, some everything at once. Each cut,
// in either direction, inside the frame header, between header and body,
// inside the packet header within the inflated bytes, across frames that
// carry one packet and in a frame that carries several, must give the same
// events as the bytes in one segment, and the connection must stay in step.
#include <gtest/gtest.h>
#include <zlib.h>

#include "agents/proto/mysql/testing/conversation.h"
#include "agents/proto/mysql/testing/handshake.h"

namespace zq::agents::proto::mysql {
namespace {

using namespace testing;  // NOLINT: the test vocabulary

Buf Query(std::string_view sql) { return Pkt(Cat({{3}, Text(sql)})); }
Buf Ok(uint8_t rows = 0, uint8_t seq = 1) { return Pkt({0, rows, 0, 2, 0, 0, 0}, seq); }
Buf Err(uint16_t code) { return Pkt(Cat({{0xFF}, Le(code, 2), Text("#42S02no such table")}), 1); }
Buf Eof() { return Pkt({0xFE, 0, 0, 2, 0}); }
Buf Column() { return Pkt(Cat({{3}, Text("def"), Buf(20, 0)})); }
Buf Rows(int n, std::string_view v) {
  Buf b = Cat({Pkt({1}, 1), Column(), Eof()});
  for (int i = 0; i < n; ++i) b = Cat({b, Pkt(Cat({{uint8_t(v.size())}, Text(v)}))});
  return Cat({b, Eof()});
}

// One compressed frame around `plain`: zlib, or stored as it is.
Buf Frame(const Buf& plain, bool zlib) {
  if (!zlib) return Cat({Le(plain.size(), 3), {0}, Le(0, 3), plain});
  uLongf n = compressBound(uLong(plain.size()));
  Buf z(n);
  EXPECT_EQ(compress(z.data(), &n, plain.data(), uLong(plain.size())), Z_OK);
  z.resize(n);
  return Cat({Le(n, 3), {0}, Le(plain.size(), 3), z});
}
// `plain` in frames that end at the given offsets of it (and at its end).
Buf Frames(const Buf& plain, std::vector<size_t> cuts, bool zlib) {
  Buf out;
  size_t from = 0;
  cuts.push_back(plain.size());
  for (size_t to : cuts) {
    out = Cat({out, Frame(Buf(plain.begin() + ptrdiff_t(from), plain.begin() + ptrdiff_t(to)), zlib)});
    from = to;
  }
  return out;
}

constexpr uint32_t kCaps = kCapLongPassword | kCapProtocol41 | kCapSecureConnection | kCapPluginAuth |
                           kCapTransactions | kCapConnectWithDb | kCapCompress;

Buf MariaDbGreeting() {
  return Pkt(Cat({{10}, Z("10.11.6-MariaDB"), Le(77, 4), Text("abcdefgh"), {0}, Le(0xF7FF & ~kCapSsl, 2), {8},
                  Le(2, 2), Le(0x81BF, 2), {21}, Buf(10, 0), Z("ijklmnopqrst"), Z("mysql_native_password")}));
}
Buf CompressedLogin() {
  return Pkt(Cat({Le(kCaps, 4), Le(1 << 24, 4), {45}, Buf(23, 0), Z("app"), {20}, Buf(20, 0x5A), Z("shop"),
                  Z("mysql_native_password")}),
             1);
}

struct Seen {
  std::string text, error;
  uint64_t rows;
  uint32_t warnings;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << "{" << s.text << " err=" << s.error << " rows=" << s.rows << " warn=" << s.warnings << "}";
}

// A long text deflates, so its frames are zlib ones.
const std::string kLong = "SELECT name FROM t1 WHERE name <> '" + std::string(60, 'q') + "'";

struct Exchange {
  const char* name;
  Buf request, reply;  // frames as written
  std::vector<Seen> want;
  // Frames that only a connection known to be compressed tells from plain
  // bytes.
  bool knownOnly = false;
};

std::vector<Exchange> Exchanges() {
  const Buf q = Query("SELECT 1"), ql = Query(kLong);
  const Buf rows = Rows(3, std::string(40, 'r'));
  return {
      {"a stored frame each way", Frame(q, false), Frame(Ok(4), false), {{"SELECT 1", "", 4, 0}}},
      {"zlib frames each way", Frame(ql, true), Frame(rows, true), {{kLong, "", 0, 0}}},
      {"an error in a stored frame", Frame(Query("SELECT * FROM gone"), false), Frame(Err(1146), false),
       {{"SELECT * FROM gone", "1146", 0, 0}}},
      // Short packets deflated all the same (mysqlnd does): the zlib frame
      // is no shorter than its bytes.
      {"zlib frames no shorter than their bytes", Frame(q, true), Frame(Ok(3), true), {{"SELECT 1", "", 3, 0}},
       true},
      // The frame boundary falls inside the packet header of the inflated
      // bytes, then inside the payload.
      {"one request over frames cut in its packet header", Frames(q, {2}, false), Frame(Ok(1), false),
       {{"SELECT 1", "", 1, 0}}},
      {"one request over three frames", Frames(ql, {4, 20}, false), Frame(Ok(2), false), {{kLong, "", 2, 0}}},
      {"a result set over frames cut in packet headers", Frame(q, false), Frames(rows, {3, 11, 40}, false),
       {{"SELECT 1", "", 0, 0}}},
      // One frame carrying several packets: the result set, and two
      // requests written at once.
      {"two requests in one frame", Frame(Cat({q, ql}), true), Frame(Cat({Ok(1), rows}), true),
       {{"SELECT 1", "", 1, 0}, {kLong, "", 0, 0}}},
  };
}

// How the connection came to the exchange under test.
enum class Start {
  kBehindLogin,    // the first exchange behind the login, which asked for compression
  kLater,          // behind a first compressed exchange
  kLoginNotSeen,   // the capture began behind the login: the frames alone tell
};

// The events of: login, the warm-up exchanges, the exchange with its
// request cut at `reqCuts` and its reply at `repCuts`, then one more.
std::vector<Seen> Decode(const Exchange& x, Start start, std::vector<size_t> reqCuts, std::vector<size_t> repCuts) {
  Conversation cv;
  if (start == Start::kLoginNotSeen) {
    cv.Client(UnplacedRequest());
    cv.Server(UnplacedReply());
  } else {
    cv.Server(MariaDbGreeting());
    cv.Client(CompressedLogin());
    cv.Server(Pkt({0, 0, 0, 2, 0, 0, 0}, 2));
  }
  if (start == Start::kLater) {
    cv.Client(Frame(Query("SELECT 0"), false));
    cv.Server(Frame(Ok(), false));
  }
  auto send = [&](const Buf& b, std::vector<size_t> cuts, bool client) {
    size_t from = 0;
    cuts.push_back(b.size());
    for (size_t to : cuts) {
      const auto seg = std::span(b).subspan(from, to - from);
      client ? cv.Client(seg) : cv.Server(seg);
      from = to;
    }
  };
  send(x.request, reqCuts, true);
  send(x.reply, repCuts, false);
  cv.Client(Frame(Query("SELECT 'after'"), false));
  cv.Server(Frame(Rows(1, "after"), true));
  cv.End();
  std::vector<Seen> out;
  for (const auto& e : cv.Events()) out.push_back({e->Text(), e->Error(), e->AffectedRows(), e->Warnings()});
  return out;
}

std::vector<Seen> Want(const Exchange& x, Start start) {
  std::vector<Seen> w;
  if (start != Start::kLoginNotSeen) w.push_back({"LOGIN user=app db=shop", "", 0, 0});
  if (start == Start::kLater) w.push_back({"SELECT 0", "", 0, 0});
  w.insert(w.end(), x.want.begin(), x.want.end());
  w.push_back({"SELECT 'after'", "", 0, 0});
  return w;
}

// Every cut of the request into two segments, then into the three of the
// frame header, the packet header and the rest; the same for the reply.
TEST(CompressedSplit, EveryCutOfOneFrameRun) {
  const std::pair<Start, const char*> starts[] = {{Start::kBehindLogin, "first behind the login"},
                                                  {Start::kLater, "after a first exchange"},
                                                  {Start::kLoginNotSeen, "login not captured"}};
  for (const Exchange& x : Exchanges()) {
    for (auto [warmUp, how] : starts) {
      if (x.knownOnly && warmUp == Start::kLoginNotSeen) continue;
      SCOPED_TRACE(std::string(x.name) + ", " + how);
      const auto want = Want(x, warmUp);
      ASSERT_EQ(Decode(x, warmUp, {}, {}), want) << "in one segment each";
      for (size_t k = 1; k < x.request.size(); ++k) EXPECT_EQ(Decode(x, warmUp, {k}, {}), want) << "request cut at " << k;
      for (size_t k = 1; k < x.reply.size(); ++k) EXPECT_EQ(Decode(x, warmUp, {}, {k}), want) << "reply cut at " << k;
      if (x.request.size() > 11) {
        EXPECT_EQ(Decode(x, warmUp, {7, 11}, {}), want) << "request cut at 7 and 11";
      }
      if (x.reply.size() > 11) {
        EXPECT_EQ(Decode(x, warmUp, {}, {7, 11}), want) << "reply cut at 7 and 11";
      }
    }
  }
}

// Every segment one byte: the worst a client can do.
TEST(CompressedSplit, OneByteSegments) {
  for (const Exchange& x : Exchanges()) {
    SCOPED_TRACE(x.name);
    std::vector<size_t> reqCuts, repCuts;
    for (size_t k = 1; k < x.request.size(); ++k) reqCuts.push_back(k);
    for (size_t k = 1; k < x.reply.size(); ++k) repCuts.push_back(k);
    for (Start start : {Start::kBehindLogin, Start::kLater, Start::kLoginNotSeen}) {
      if (x.knownOnly && start == Start::kLoginNotSeen) continue;
      EXPECT_EQ(Decode(x, start, reqCuts, repCuts), Want(x, start)) << int(start);
    }
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql

// Statements and result rows of 16 MiB and more, through the capture
// layer's real reassembly: their payload comes split into pieces of
// 0xFFFFFF bytes closed by a shorter (possibly empty) one. The statement
// gives its event with its first bytes as text, flagged truncated; the
// pieces are stepped over as they arrive, never buffered; and the
// connection stays in step, so the next request and the rest of a response
// decode.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>

#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/testing/conversation.h"
#include "agents/proto/mysql/testing/handshake.h"

namespace zq::agents::proto::mysql {
namespace {

using namespace testing;  // NOLINT: the test vocabulary

constexpr size_t kPiece = 0xFFFFFF;

// A payload as the client library frames it: full pieces, then the rest
// (an empty piece when the payload is a multiple of the piece size). The
// payload is `head` followed by `fill` bytes up to `len` and then `tail`.
Buf Pieces(const Buf& head, size_t len, uint8_t fill, const Buf& tail = {}, uint8_t seq = 0) {
  Buf out;
  out.reserve(len + 4 * (len / kPiece + 1));
  auto byteAt = [&](size_t i) -> uint8_t {
    if (i < head.size()) return head[i];
    if (i >= len - tail.size()) return tail[i - (len - tail.size())];
    return fill;
  };
  size_t at = 0;
  for (;;) {
    const size_t n = std::min(kPiece, len - at);
    out.insert(out.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), seq++});
    const size_t from = out.size();
    out.resize(from + n, fill);
    // Only the ends differ from the fill.
    for (size_t i = at; i < at + n && i < head.size(); ++i) out[from + i - at] = byteAt(i);
    for (size_t i = std::max(at, len - tail.size()); i < at + n; ++i) out[from + i - at] = byteAt(i);
    at += n;
    if (n < kPiece) return out;
  }
}

Buf Query(std::string_view sql) { return Pkt(Cat({{3}, Text(sql)})); }
Buf Ok(uint8_t rows, uint8_t seq = 1) { return Pkt({0, rows, 0, 2, 0, 0, 0}, seq); }
// An EOF (or, with CLIENT_DEPRECATE_EOF, the closing OK) carrying warnings.
Buf Eof(uint16_t warnings = 0) { return Pkt(Cat({{0xFE}, Le(warnings, 2), {2, 0}})); }
Buf EndOk(uint16_t warnings) { return Pkt(Cat({{0xFE, 0, 0, 2, 0}, Le(warnings, 2)})); }
Buf Column() { return Pkt(Cat({{3}, Text("def"), Buf(20, 0)})); }

const std::string kInsertHead = "INSERT INTO t VALUES ('";
// The COM_QUERY of "INSERT INTO t VALUES ('xxx...')" with a text of n bytes.
Buf BigInsert(size_t n) { return Pieces(Cat({{3}, Text(kInsertHead)}), 1 + n, 'x', Text("')")); }
std::string BigInsertStart(size_t n) { return kInsertHead + std::string(n - kInsertHead.size(), 'x'); }

// Sends bytes as client or server segments of at most n bytes; the most
// segments the reassembly held meanwhile in that direction.
size_t Send(Conversation& cv, const Buf& b, size_t n, bool client) {
  size_t held = 0;
  for (size_t i = 0; i < b.size(); i += n) {
    const auto seg = std::span(b).subspan(i, std::min(n, b.size() - i));
    client ? cv.Client(seg) : cv.Server(seg);
    held = std::max(held, client ? cv.BufferedRequestSegments() : cv.BufferedResponseSegments());
  }
  return held;
}

// A first exchange, so the statement under test is not the connection's first.
void Start(Conversation& cv) {
  cv.Client(Query("SELECT 0"));
  cv.Server(Ok(0));
}

TEST(LargePayload, StatementsOf16MiBAndMore) {
  struct Case {
    const char* name;
    size_t textLen;     // statement text, without the command byte
    size_t segment;     // client segment size
    bool nextBehind;    // the next query written in the same bytes
  } cases[] = {
      {"just over one piece, in Ethernet-sized segments", kPiece + 1000, 1448, false},
      {"a payload of exactly one piece, closed by an empty one", kPiece - 1, 65483, false},
      // Segments of this size cut both later piece headers in two.
      {"three pieces, headers cut between segments", 2 * kPiece + 100, 4194305, false},
      {"the next query written behind it", kPiece + 1000, 65536, true},
      {"all of it in one segment", kPiece + 1000, SIZE_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buf write = BigInsert(c.textLen);
    if (c.nextBehind) {
      const Buf next = Query("SELECT 1");
      write.insert(write.end(), next.begin(), next.end());
    }
    Conversation cv;
    Start(cv);
    EXPECT_EQ(Send(cv, write, c.segment, true), 0u) << "the statement must not be buffered";
    if (c.nextBehind) {
      cv.Server(Cat({Ok(1), Ok(0)}));
    } else {
      cv.Server(Ok(1));
      cv.Client(Query("SELECT 1"));
      cv.Server(Ok(0));
    }
    cv.End();
    auto ev = cv.Events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1]->Text(), BigInsertStart(kSplitStatementText));
    EXPECT_TRUE(ev[1]->DigestIsTruncated());
    EXPECT_EQ(ev[1]->Verb(), "insert");
    EXPECT_EQ(ev[1]->AffectedRows(), 1u);
    EXPECT_EQ(ev[2]->Text(), "SELECT 1");
    EXPECT_FALSE(ev[2]->DigestIsTruncated());
  }
}

// A statement cut off before its kept bytes are in (the capture lost the
// rest): the next request message ends it and decodes.
TEST(LargePayload, StatementCutShort) {
  Conversation cv;
  Start(cv);
  const Buf write = BigInsert(kPiece + 1000);
  cv.Client(Buf(write.begin(), write.begin() + 1000));
  cv.Server(Ok(1));
  cv.Client(Query("SELECT 1"));
  cv.Server(Ok(0));
  cv.End();
  auto ev = cv.Events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.back()->Text(), "SELECT 1");
}

// A result row of 16 MiB or more: the walk steps over its pieces and goes
// on with the rows and the end of the result set behind it.
TEST(LargePayload, RowsOf16MiBAndMore) {
  // A text row whose one value is n bytes: 0xFE and an 8-byte length first.
  auto bigRow = [](size_t n) { return Pieces(Cat({{0xFE}, Le(n, 8)}), 9 + n, 'y', {}, 3); };
  struct Case {
    const char* name;
    bool deprecateEof;
    size_t valueLen;
    size_t segment;
  } cases[] = {
      {"a row over one piece, EOF packets", false, kPiece + 1000, 1448},
      {"a row starting 0xFE under CLIENT_DEPRECATE_EOF", true, kPiece + 1000, 1448},
      {"a row of exactly one piece and an empty one", false, kPiece - 9, 65483},
      {"all of it in one segment", true, kPiece + 1000, SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation cv;
    cv.Server(testing::Greeting(false));
    cv.Client(Login(kClientCaps | (c.deprecateEof ? kCapDeprecateEof : 0)));
    cv.Server(LoginOk());
    cv.Events();  // the login's
    Start(cv);
    cv.Client(Query("SELECT v FROM big"));
    Buf reply = Cat({Pkt({1}, 1), Column()});
    if (!c.deprecateEof) reply = Cat({reply, Eof()});
    reply = Cat({reply, bigRow(c.valueLen), Pkt(Cat({{1}, Text("z")})), c.deprecateEof ? EndOk(3) : Eof(3)});
    EXPECT_LE(Send(cv, reply, c.segment, false), 1u) << "the row must not be buffered";
    cv.Client(Query("SELECT 1"));
    cv.Server(Ok(0));
    cv.End();
    auto ev = cv.Events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1]->Text(), "SELECT v FROM big");
    EXPECT_EQ(ev[1]->Warnings(), 3u) << "the walk must reach the end of the result set";
    EXPECT_EQ(ev[2]->Text(), "SELECT 1");
  }
}

// Long data of 32 MiB and more, sent as one COM_STMT_SEND_LONG_DATA split
// into pieces of 0xFFFFFF bytes, then its execute: however the segments
// fall, the execute is one event whose text is withheld as too long, and
// the close and the next statement follow.
TEST(LargePayload, LongDataOver16MiB) {
  const Buf head = {24, 1, 0, 0, 0, 0, 0};  // statement 1, parameter 0
  const Buf longData = Pieces(head, 2 * kPiece + 10, 'd');
  const size_t lastPiece = longData.size() - (4 + 10);
  // INSERT ... VALUES (?): no value in the block, the BLOB went ahead.
  const Buf execute = Pkt({23, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0xFC, 0});
  ASSERT_EQ(execute.size(), 18u);
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> segments;  // [from, to) of longData + execute
  } cases[] = {
      {"Ethernet-sized segments, the last piece and the execute alone in theirs", {}},
      {"the last piece and the execute behind the end of the previous one", {}},
      {"all of it in one segment", {{0, longData.size() + execute.size()}}},
  };
  const Buf all = Cat({longData, execute});
  for (size_t at = 0; at < lastPiece; at += 1448) cases[0].segments.push_back({at, std::min(at + 1448, lastPiece)});
  cases[0].segments.push_back({lastPiece, longData.size()});
  cases[0].segments.push_back({longData.size(), all.size()});
  for (size_t at = 0; at < lastPiece - 1000; at += 65536) {
    cases[1].segments.push_back({at, std::min(at + 65536, lastPiece - 1000)});
  }
  cases[1].segments.push_back({lastPiece - 1000, all.size()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation cv;
    Start(cv);
    cv.Client(Pkt(Cat({{22}, Text("INSERT INTO blobs VALUES (?)")})));
    cv.Server(Cat({Pkt({0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 1), Pkt(Cat({{3}, Text("def"), Buf(20, 0)}), 2),
                   Pkt({0xFE, 0, 0, 2, 0}, 3)}));
    size_t held = 0;
    for (auto [from, to] : c.segments) {
      cv.Client(std::span(all).subspan(from, to - from));
      held = std::max(held, cv.BufferedRequestSegments());
    }
    EXPECT_LE(held, 1u) << "the long data must not be buffered";
    cv.Server(Ok(1));
    cv.Client(Pkt({25, 1, 0, 0, 0}));
    cv.Client(Query("SELECT 1"));
    cv.Server(Ok(0));
    cv.End();
    std::vector<std::string> seen;
    for (const auto& e : cv.Events()) {
      seen.push_back(std::string(e->Action()) + " " + std::string(e->Digest()) + " [" + e->Text() + "] " +
                     std::string(e->TextEmptyReason()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "query select ? [SELECT 0] ",
                        "prepare insert into blobs values (?) [INSERT INTO blobs VALUES (?)] ",
                        "query protocol com_stmt_send_long_data [] ",
                        "execute  [] payload-too-long",
                        "close  [] ",
                        "query select ? [SELECT 1] ",
                    }));
  }
}

// `plain` in compressed frames of at most 0xFFFFFF inflated bytes each, as
// clients cut a long request; zlib frames, or stored ones (whose body is
// at most 0xFFFFF8 bytes).
Buf Compressed(const Buf& plain, bool zlib) {
  Buf out;
  const size_t frame = zlib ? kPiece : 0xFFFFF8;
  for (size_t at = 0; at < plain.size(); at += frame) {
    const size_t n = std::min(frame, plain.size() - at);
    if (!zlib) {
      out = Cat({out, Le(n, 3), {0}, Le(0, 3)});
      out.insert(out.end(), plain.begin() + ptrdiff_t(at), plain.begin() + ptrdiff_t(at + n));
      continue;
    }
    uLongf zn = compressBound(uLong(n));
    Buf z(zn);
    EXPECT_EQ(compress(z.data(), &zn, plain.data() + at, uLong(n)), Z_OK);
    z.resize(zn);
    out = Cat({out, Le(zn, 3), {0}, Le(n, 3), z});
  }
  return out;
}

// A compressed COM_QUERY of 64 MiB and more: more than the decoder
// inflates of one message. Its beginning is its text, cut and flagged like
// an uncompressed one; the rest is stepped over, and the connection stays
// in step.
TEST(LargePayload, CompressedStatementsOf64MiBAndMore) {
  struct Case {
    const char* name;
    size_t textLen;
    bool zlib;
    int64_t streamLimit;  // segments the capture keeps of a message
  } cases[] = {
      {"64 MiB in zlib frames, all of it kept", (64u << 20) + 100, true, 4000},
      {"64 MiB in zlib frames, more than the capture keeps", (64u << 20) + 100, true, 20},
      {"40 MiB in stored frames, more than the capture keeps", (40u << 20), false, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation cv;
    cv.streamLimit = c.streamLimit;
    // The capture began behind the login.
    cv.Client(UnplacedRequest());
    cv.Server(UnplacedReply());
    cv.Client(Compressed(Query("SELECT 0"), false));
    cv.Server(Compressed(Ok(0), false));
    ASSERT_EQ(cv.state().protocol(), MySQLProtocol::kCompressed);
    const Buf write = Compressed(BigInsert(c.textLen), c.zlib);
    Send(cv, write, 1448, true);
    cv.Server(Compressed(Ok(1), false));
    cv.Client(Compressed(Query("SELECT 1"), false));
    cv.Server(Compressed(Ok(0), false));
    cv.End();
    auto ev = cv.Events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1]->Text(), BigInsertStart(kSplitStatementText));
    EXPECT_TRUE(ev[1]->DigestIsTruncated());
    EXPECT_EQ(ev[1]->Verb(), "insert");
    EXPECT_EQ(ev[1]->AffectedRows(), 1u);
    EXPECT_EQ(ev[2]->Text(), "SELECT 1");
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql

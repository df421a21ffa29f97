// The execute header over bytes the test holds: every field where the
// client put it, the block's length from the packet's, and nothing
// consumed on any failure.
#include <gtest/gtest.h>

#include "agents/proto/mysql/codec/byte_source.h"
#include "agents/proto/mysql/codec/execute_header.h"
#include "agents/proto/mysql/testing/packets.h"

namespace zq::agents::proto::mysql {
namespace {

using B = testing::Buf;
using testing::Cat;
using testing::Le;
using testing::Pkt;

// An execute payload without packet header: command byte, id, cursor flags, and iteration count
// little-endian, then the block.
B Execute(uint32_t id, uint8_t flags, uint32_t iterations, const B& block = {}) {
  return Cat({{kStmtExecuteCommand}, Le(id, 4), {flags}, Le(iterations, 4), block});
}

// Every success expects 4 + 10 consumed, the packet header plus the execute header, whatever the
// block's length, and every failure expects 0. The trailing Pkt({1}) in the first case shows that
// the next packet stays untouched.
TEST(ExecuteHeader, FieldsBoundsAndFailures) {
  // Block bytes whose content does not matter to the header; only their count becomes blockLen.
  const B block = {0x00, 0x01, 0x03, 0x00, 41, 0, 0, 0};
  // Statement id 0x01020304 with the block; prefixes of these bytes serve the cut-short cases.
  const B whole = Pkt(Execute(0x01020304, 0, 1, block));
  // The 10 header bytes alone; cut by one byte, they give the payload shorter than the header.
  const B bare = Execute(7, 0, 1);
  struct Case {
    const char* name;
    B bytes;
    Errc want;
    ExecuteHeader header;  // when kOk
    size_t consumed;
  } cases[] = {
      {"with a block", Cat({whole, Pkt({1})}), Errc::kOk, {0x01020304, 0, 1, uint32_t(block.size())}, 4 + 10},
      {"no parameters", Pkt(Execute(7, 0, 1)), Errc::kOk, {7, 0, 1, 0}, 4 + 10},
      {"the statement just prepared", Pkt(Execute(0xFFFFFFFF, 0, 1)), Errc::kOk, {0xFFFFFFFF, 0, 1, 0}, 4 + 10},
      {"read-only cursor", Pkt(Execute(7, 1, 1, block)), Errc::kOk, {7, 1, 1, uint32_t(block.size())}, 4 + 10},
      {"for update", Pkt(Execute(7, 2, 1)), Errc::kOk, {7, 2, 1, 0}, 4 + 10},
      {"scrollable", Pkt(Execute(7, 4, 1)), Errc::kOk, {7, 4, 1, 0}, 4 + 10},
      // The block need not be there yet: only the header is read.
      {"block still to come", B(whole.begin(), whole.begin() + 4 + 10), Errc::kOk,
       {0x01020304, 0, 1, uint32_t(block.size())}, 4 + 10},
      {"header cut short", B(whole.begin(), whole.begin() + 4 + 9), Errc::kNeedMore, {}, 0},
      {"packet header only", B(whole.begin(), whole.begin() + 4), Errc::kNeedMore, {}, 0},
      {"nothing", {}, Errc::kNeedMore, {}, 0},
      {"payload shorter than the header", Pkt(B(bare.begin(), bare.end() - 1)), Errc::kNotThis, {}, 0},
      {"another command", Pkt(Cat({{22}, Le(7, 4), {0}, Le(1, 4)})), Errc::kNotThis, {}, 0},
      // Announcing more than kMaxPayload (a split payload) is never framed.
      {"split payload", Cat({{0xFF, 0xFF, 0xFF, 0}, Execute(7, 0, 1)}), Errc::kNotThis, {}, 0},
      {"cursor flags combined", Pkt(Execute(7, 3, 1)), Errc::kUnexpectedValue, {}, 0},
      {"cursor flag of no type", Pkt(Execute(7, 8, 1)), Errc::kUnexpectedValue, {}, 0},
      {"no iteration", Pkt(Execute(7, 0, 0)), Errc::kUnexpectedValue, {}, 0},
      {"array binding", Pkt(Execute(7, 0, 2, block)), Errc::kUnexpectedValue, {}, 0},
  };
  for (const Case& c : cases) {
    SpanSource s(c.bytes);
    // Sentinel values that a failing call must leave untouched.
    ExecuteHeader h{0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_EQ(ExtractExecuteHeader(s, &h), c.want) << c.name;
    EXPECT_EQ(s.Consumed(), c.consumed) << c.name;
    // On failure the header must still hold the sentinels, and on success exactly the case's
    // fields.
    const ExecuteHeader want = c.want == Errc::kOk ? c.header : ExecuteHeader{0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_EQ(h.statementId, want.statementId) << c.name;
    EXPECT_EQ(h.cursorFlags, want.cursorFlags) << c.name;
    EXPECT_EQ(h.iterations, want.iterations) << c.name;
    EXPECT_EQ(h.blockLen, want.blockLen) << c.name;
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql

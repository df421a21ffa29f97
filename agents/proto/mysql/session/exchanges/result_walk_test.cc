// The result walk on its own, without a session: a reply gives the same
// outcome (the cycle's counts, its end) whether it arrives whole or cut in
// two at any byte, the cut falling in a header, a row or between results.
#include "agents/proto/mysql/session/exchanges/result_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/proto/mysql/session/connection_identity.h"
#include "agents/proto/mysql/session/connection_protocol.h"
#include "agents/proto/mysql/session/query_cycle.h"
#include "agents/proto/mysql/session/skips.h"
#include "agents/proto/mysql/session/transaction_state.h"
#include "agents/proto/mysql/testing/streams.h"

namespace zq::agents::proto::mysql {
namespace {

using namespace testing;  // NOLINT: the test vocabulary
using tcp::stream::TcpReader;
using tcp::stream::tcpStream;

constexpr uint16_t kMoreResults = 0x0008;

Buf Ok(uint8_t affected, uint16_t status = 0, uint16_t warnings = 0, uint8_t seq = 1) {
  return Pkt(Cat({{0, affected, 0}, Le(status, 2), Le(warnings, 2)}), seq);
}
Buf Err(uint16_t code) { return Pkt(Cat({{0xFF}, Le(code, 2), Text("#42S02no such table")}), 1); }
Buf Eof(uint16_t warnings, uint16_t status = 0) { return Pkt(Cat({{0xFE}, Le(warnings, 2), Le(status, 2)})); }
Buf Column() {
  return Pkt(Cat({{3}, Text("def"), {0, 0, 0, 1}, Text("v"), {0, 0x0c, 0x3f, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0}}));
}
Buf Row(std::string_view v) { return Pkt(Cat({{uint8_t(v.size())}, Text(v)})); }
Buf Progress() { return Pkt({0xFF, 0xFF, 0xFF, 1, 1, 0x10, 0x27, 0, 3, 's', 't', 'g'}); }

struct Outcome {
  uint64_t affected;
  uint32_t warnings;
  uint16_t error;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Outcome& x) {
  return o << "{affected " << x.affected << ", warnings " << x.warnings << ", error " << x.error << "}";
}

// The walk of one reply offered as the session offers it: bytes the walk
// asks to keep (kNeedMore) are offered again with the next segment behind
// them; bytes it has spent (kTaken) are not; a row it left to the skips is
// stepped over first.
class Walk {
 public:
  explicit Walk(bool deprecateEof) {
    if (deprecateEof) protocol_.LoginCapabilities(kCapDeprecateEof | kCapProtocol41, false);
    state_.ResponseStarted();
    walk_.BeginReply();
  }
  ExchangeStep Offer(const Buf& segment) {
    AddSegment(held_, segment);
    TcpReader r(&held_);
    if (skips_.responsePending()) {
      if (!skips_.StepResponse(r) || r.PayloadStats().readableBytes == 0) {
        held_ = tcpStream();
        if (!skips_.responsePending()) cycle_.decodeOffset.Reset();
        return ExchangeStep::kTaken;
      }
      r.DropConsumedPackets();
      cycle_.decodeOffset = r.GetOffset();
    }
    const ExchangeStep step = walk_.Reply({}, r);
    if (step != ExchangeStep::kNeedMore) held_ = tcpStream();
    return step;
  }
  bool over() const { return state_ == MySQLTransactionState::kResponseComplete; }
  Outcome outcome() const { return {cycle_.queryAffectedRows(), cycle_.queryWarnings(), cycle_.queryError()}; }

 private:
  ConnectionIdentity identity_;
  ConnectionProtocol protocol_;
  Skips skips_;
  TransactionState state_;
  std::string verb_ = "select";
  pcap::pkt::PacketTime responseTime_{};
  QueryCycle cycle_;
  ResultWalk walk_{{identity_, protocol_, skips_, state_, verb_, responseTime_}, cycle_};
  tcpStream held_;
};

TEST(ResultWalk, SameOutcomeWholeOrCutAnywhere) {
  struct Case {
    const char* name;
    bool deprecateEof;
    Buf reply;
    Outcome want;
  } cases[] = {
      {"OK", false, Ok(3, 0, 1), {3, 1, 0}},
      {"ERR", false, Err(1146), {0, 0, 1146}},
      {"result set with EOFs", false, Cat({Pkt({1}, 1), Column(), Eof(2), Row("a"), Row(std::string(300, 'x')), Eof(1)}),
       {0, 3, 0}},
      {"result set closed by OK", true, Cat({Pkt({1}, 1), Column(), Row("a"), Row("b"), Pkt({0xFE, 0, 0, 0, 0, 4, 0})}),
       {0, 4, 0}},
      {"two results", false, Cat({Ok(1, kMoreResults), Ok(2, 0, 1)}), {3, 1, 0}},
      {"result set then OK (a CALL)", false,
       Cat({Pkt({1}, 1), Column(), Eof(0), Row("a"), Eof(0, kMoreResults), Ok(5)}), {5, 0, 0}},
      {"progress reports first", false, Cat({Progress(), Progress(), Ok(7)}), {7, 0, 0}},
      {"rows cut by an ERR", false, Cat({Pkt({1}, 1), Column(), Eof(0), Row("a"), Err(1317)}), {0, 0, 1317}},
  };
  for (const Case& c : cases) {
    {
      Walk w(c.deprecateEof);
      EXPECT_EQ(w.Offer(c.reply), ExchangeStep::kDone) << c.name;
      EXPECT_TRUE(w.over()) << c.name;
      EXPECT_EQ(w.outcome(), c.want) << c.name;
    }
    for (size_t cut = 1; cut < c.reply.size(); ++cut) {
      Walk w(c.deprecateEof);
      const ExchangeStep first = w.Offer(Buf(c.reply.begin(), c.reply.begin() + cut));
      EXPECT_NE(first, ExchangeStep::kDone) << c.name << " cut at " << cut;
      EXPECT_FALSE(w.over()) << c.name << " cut at " << cut;
      EXPECT_EQ(w.Offer(Buf(c.reply.begin() + cut, c.reply.end())), ExchangeStep::kDone) << c.name << " cut at " << cut;
      EXPECT_TRUE(w.over()) << c.name << " cut at " << cut;
      EXPECT_EQ(w.outcome(), c.want) << c.name << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql

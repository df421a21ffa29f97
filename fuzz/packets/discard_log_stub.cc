// The fuzz build links no logger: reassembly's log lines go nowhere, its
// counters still count.
#include "agents/proto/tcp/stream/discard_log.h"

namespace zq::agents::proto::tcp::stream {
namespace {
GapCounts g_counts;
}  // namespace

void LogDiscardedResponse(uint32_t, uint32_t, size_t, size_t, size_t) {}

void CountGap(const pcap::pkt::TcpPacket&, uint32_t, size_t segments, uint64_t, GapReason why) {
  if (why == GapReason::kConnectionEnd) {
    ++g_counts.dropped;
    g_counts.droppedSegments += segments;
  } else {
    ++g_counts.skipped;
    if (why == GapReason::kHeldBudget) ++g_counts.overBudget;
  }
}

GapCounts ReassemblyGaps() { return g_counts; }

}  // namespace zq::agents::proto::tcp::stream

/*
 * Counts the reassembly gaps given up across the whole process and logs only the first of each
 * family, so a lossy path cannot flood the log. CountGap sorts each gap by its reason: a
 * connection end counts as a dropped gap plus its segments, and any other reason as a skipped gap,
 * with held-budget skips also counted apart. ReassemblyGaps reads the four counters for reporting.
 */
#include "agents/proto/tcp/stream/discard_log.h"

#include <atomic>

#include "log/log.h"

namespace zq::agents::proto::tcp::stream {
namespace {

// Process-wide and never reset here: skipped gaps, gaps dropped at connection end, the segments
// those drops held, and skips due to the held budget.
std::atomic<uint64_t> g_skipped{0};
std::atomic<uint64_t> g_dropped{0};
std::atomic<uint64_t> g_droppedSegments{0};
std::atomic<uint64_t> g_overBudget{0};

// The reason's phrase for the one logged line of each family; the empty return only covers a value
// outside the enum.
const char* ReasonText(GapReason why) {
  switch (why) {
    case GapReason::kAcknowledged: return "the peer acknowledged past it";
    case GapReason::kTimeLimit: return "hold time exceeded";
    case GapReason::kHeldLimit: return "too much held behind it";
    case GapReason::kHeldBudget: return "held data over the process's budget, the oldest gap first";
    case GapReason::kSequenceJump: return "sequence jump";
    case GapReason::kConnectionEnd: return "connection ended";
  }
  return "";
}

}  // namespace

// Unlike CountGap, this logs on every call.
void LogDiscardedResponse(uint32_t nextSequenceNumber, uint32_t ackSeq, size_t position,
                          size_t packets, size_t otherPackets) {
  log::Printf(
      "pushPacket discarded this.nextSequenceNumber={} packet.AckSeq={} i={} cntPackets={} "
      "cntOtherPackets={}",
      nextSequenceNumber, ackSeq, position, packets, otherPackets);
}

void CountGap(const pcap::pkt::TcpPacket& held, uint32_t missing, size_t segments, uint64_t bytes, GapReason why) {
  // Every gap is counted; only the first of each kind is logged. A lossy
  // path gives up on gaps by the hundred in one bulk upload, and a line for
  // each would flood the log without telling more than the first does.
  const char* dir = held.IsRequest ? "request" : "response";
  // A connection end drops what was held instead of going on with it, so it has its own counters
  // and its own log line.
  if (why == GapReason::kConnectionEnd) {
    // fetch_add returns the value before the add, so n is this call's ordinal and only the call
    // that finds 0 logs, even when tasks race.
    const uint64_t n = g_dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    g_droppedSegments.fetch_add(segments, std::memory_order_relaxed);
    if (n != 1) return;
    // The client endpoint is the source of a request and the destination of a response.
    const std::string client = held.IsRequest ? held.GetSrc() : held.GetDst();
    log::Printf(
        "TCP reassembly: dropped {} segments ({} bytes) held behind {} missing bytes before seq {} in the {} "
        "stream of {} ({}); later such gaps are counted, not logged",
        segments, bytes, missing, held.Seq, dir, client, ReasonText(why));
    return;
  }
  // Budget skips are also counted in g_skipped just below, so the over-budget count never exceeds
  // the skipped count.
  if (why == GapReason::kHeldBudget) g_overBudget.fetch_add(1, std::memory_order_relaxed);
  const uint64_t n = g_skipped.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != 1) return;
  const std::string client = held.IsRequest ? held.GetSrc() : held.GetDst();
  log::Printf(
      "TCP reassembly: gave up on {} missing bytes before seq {} in the {} stream of {} ({}), going on with "
      "{} segments ({} bytes) held behind them; later such gaps are counted, not logged",
      missing, held.Seq, dir, client, ReasonText(why), segments, bytes);
}

// The four loads are separate and relaxed, so a read taken while gaps are being counted may mix
// values from before and after one CountGap.
GapCounts ReassemblyGaps() {
  return {g_skipped.load(std::memory_order_relaxed), g_dropped.load(std::memory_order_relaxed),
          g_droppedSegments.load(std::memory_order_relaxed), g_overBudget.load(std::memory_order_relaxed)};
}

}  // namespace zq::agents::proto::tcp::stream

#include "agents/proto/tcp/stream/discard_log.h"

#include "log/log.h"

namespace zq::agents::proto::tcp::stream {

void LogDiscardedResponse(uint32_t nextSequenceNumber, uint32_t ackSeq, size_t position,
                          size_t packets, size_t otherPackets) {
  log::Printf(
      "pushPacket discarded this.nextSequenceNumber={} packet.AckSeq={} i={} cntPackets={} "
      "cntOtherPackets={}",
      nextSequenceNumber, ackSeq, position, packets, otherPackets);
}

}  // namespace zq::agents::proto::tcp::stream

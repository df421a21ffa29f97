// The one log line of reassembly, behind a function of its own so that
// reassembly itself does not depend on the logger.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq::agents::proto::tcp::stream {

// INFO line for a response that does not acknowledge the request bytes
// seen while a message was buffered.
void LogDiscardedResponse(uint32_t nextSequenceNumber, uint32_t ackSeq, size_t position,
                          size_t packets, size_t otherPackets);

}  // namespace zq::agents::proto::tcp::stream

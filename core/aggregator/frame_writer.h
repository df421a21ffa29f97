// Writes one sample's observations as binary frames to a client: the part
// both frame senders share.
//
// Per frame: cntMetrics + entries, cntBytes + length, cntWrites + 1, then
// one Write. A failed or short write is counted (cntWriteErrors, last
// error) and the client Reset; the frame is not written again. A frame
// that cannot be encoded at all ("encodeObservationsBinbuf returned 0")
// drops the rest of the sample. A point whose name is too long for the
// frame's length byte is dropped alone and counted as a write error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/aggregator/client.h"
#include "core/aggregator/counters.h"
#include "core/telemetry/sample.h"

namespace zq::core::aggregator {

class FrameWriter {
 public:
  FrameWriter(Client& client, SenderCounters& counters, size_t capacity)
      : client_(client), counters_(counters), buffer_(capacity) {}
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  void Write(std::span<const telemetry::Observation> observations);

 private:
  Client& client_;
  SenderCounters& counters_;
  std::vector<uint8_t> buffer_;  // reused for every frame
};

}  // namespace zq::core::aggregator

/*
 * Loops encode-then-write over one sample's observations, advancing past every consumed point,
 * written or dropped, so each pass starts where the last frame ended; the buffer sized at
 * construction is reused by every frame.
 */
#include "core/aggregator/frame_writer.h"

#include <fmt/format.h>

#include "core/aggregator/frame_encoding.h"

namespace zq::core::aggregator {

void FrameWriter::Write(std::span<const telemetry::Observation> observations) {
  while (!observations.empty()) {
    EncodedFrame f = encodeObservationsBinbuf(observations, buffer_);
    // Nothing could be encoded: the remaining points are abandoned with only lastError set.
    if (f.consumed == 0) {
      counters_.lastError = "encodeObservationsBinbuf returned 0";
      return;
    }
    if (f.dropped > 0) {
      counters_.cntWriteErrors += static_cast<int64_t>(f.dropped);
      counters_.lastError = fmt::format(
          "dropped {} point(s) whose name is longer than {} bytes (the first has {} bytes)",
          f.dropped, kMaxNameLength, f.firstDroppedNameLength);
    }
    observations = observations.subspan(f.consumed);
    // A frame made only of dropped points produces no Write.
    if (f.entries == 0) continue;
    const int64_t len = static_cast<int64_t>(f.bytes.size());
    counters_.cntMetrics += static_cast<int64_t>(f.entries);
    counters_.cntBytes += len;
    counters_.cntWrites += 1;
    WriteResult r = client_.Write(f.bytes);
    if (!r.err.ok()) {
      counters_.cntWriteErrors += 1;
      counters_.lastError = std::string(r.err.message());
      client_.Reset();
    } else if (r.n != len) {
      counters_.cntWriteErrors += 1;
      counters_.lastError =
          fmt::format("error sending {} observations ({} bytes) to aggregator: sent {} bytes",
                      f.entries, len, r.n);
      client_.Reset();
    }
  }
}

}  // namespace zq::core::aggregator

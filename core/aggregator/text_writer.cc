/*
 * Turns a sample into text lines in a reused buffer and hands them to the client in datagrams,
 * keeping the shared counts of metrics, writes, bytes and errors.
 */
#include "core/aggregator/text_writer.h"

#include <fmt/format.h>

#include "core/aggregator/observations.h"
#include "core/aggregator/text_encoding.h"

namespace zq::core::aggregator {

TextWriter::TextWriter(Client& client, SenderCounters& counters, std::string selfMetric)
    : client_(client), counters_(counters), selfMetric_(std::move(selfMetric)) {
  buffer_.reserve(2 * kTextDatagramThreshold);
}

void TextWriter::SendSample(telemetry::Sample& sample) {
  if (sample.Points.empty()) return;
  // The self metric is added first, so it goes out as one of the lines: 300 points send 301.
  AddSelfMetric(sample, selfMetric_);
  TakeObservations(sample, observations_);
  for (const telemetry::Observation& o : observations_) {
    encodeObservation(o.Host, o.Name, o.Type, o.Timestamp, buffer_, o.Value, o.Rate);
    counters_.cntMetrics += 1;
    if (buffer_.size() >= kTextDatagramThreshold) {
      Flush();
    } else {
      buffer_.push_back('\n');
    }
  }
  // Left over only when the last line did not cross the threshold, so this datagram ends in a line
  // feed.
  if (!buffer_.empty()) Flush();
}

void TextWriter::Flush() {
  const int64_t len = static_cast<int64_t>(buffer_.size());
  counters_.cntWrites += 1;
  // Bytes are counted as attempted, before the outcome is known.
  counters_.cntBytes += len;
  WriteResult r = client_.Write(
      {reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size()});
  if (!r.err.ok()) {
    counters_.cntWriteErrors += 1;
    counters_.lastError = std::string(r.err.message());
  } else if (r.n != len) {
    counters_.cntWriteErrors += 1;
    counters_.lastError =
        fmt::format("error sending packet ({} bytes) to aggregator: sent {} bytes", len, r.n);
  }
  // Cleared on failure too: failed lines are dropped, never resent, and the client is never reset.
  buffer_.clear();
}

}  // namespace zq::core::aggregator

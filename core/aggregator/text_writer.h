// Writes one sample's points as text lines in datagrams: lines separated by
// line feeds, a datagram written as soon as it holds 508 bytes or more (its
// last line without a line feed), the rest after the last point. So a
// datagram holds whole lines and at most 507 bytes plus one line.
#pragma once

#include <string>
#include <vector>

#include "core/aggregator/client.h"
#include "core/aggregator/counters.h"
#include "core/telemetry/sample.h"

namespace zq::core::aggregator {

inline constexpr size_t kTextDatagramThreshold = 508;

class TextWriter {
 public:
  TextWriter(Client& client, SenderCounters& counters, std::string selfMetric);
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  // A sample without points is skipped entirely.
  void SendSample(telemetry::Sample& sample);

 private:
  void Flush();

  Client& client_;
  SenderCounters& counters_;
  const std::string selfMetric_;
  std::string buffer_;  // 1016 bytes, grows for a longer line; reused
  std::vector<telemetry::Observation> observations_;
};

}  // namespace zq::core::aggregator

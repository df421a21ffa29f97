// The pacing of the datagram frame sender: samples stamped with the current
// second wait in a pending list and are released by pace ticks spread over
// the first 725 ms of the second, at most about one and a half times an
// even share of the recent rate per tick; late or old samples go at once.
//
// All times come from the given clock; the sender task calls OnSample for
// each sample and OnPaceTick for each 29 ms tick, and Flush at its end. Not
// thread-safe: it belongs to the sender task.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/aggregator/counters.h"
#include "core/aggregator/frame_writer.h"
#include "core/sync/clock.h"
#include "core/telemetry/sample.h"

namespace zq::core::aggregator {

inline constexpr int64_t kPaceTickNs = 29'000'000;
inline constexpr int64_t kPaceWindowNs = 725'000'000;  // 25 pace ticks

class PacedFrameSender {
 public:
  // `selfMetric` is the self-metric's name, empty for none.
  PacedFrameSender(Client& client, SenderCounters& counters, const sync::Clock& clock,
                   std::string selfMetric);

  void OnSample(telemetry::Sample sample);
  void OnPaceTick();
  // Releases pending samples: all of them when `flush`, else as many as the
  // time `elapsedNs` into the window allows, at least one.
  void Pace(bool flush, int64_t elapsedNs);
  void Flush() { Pace(true, 0); }

  size_t pending() const { return pending_.size(); }
  int64_t queued() const { return queued_; }
  int64_t sent() const { return sent_; }
  double average() const { return average_; }

 private:
  void sendSample(telemetry::Sample& sample);

  const sync::Clock& clock_;
  const std::string selfMetric_;
  FrameWriter writer_;
  std::deque<telemetry::Sample> pending_;  // oldest first
  int64_t queued_ = 0;   // points pended since the average was last updated
  int64_t sent_ = 0;     // points released since the last flush
  double average_ = 100;  // points per second
  std::vector<telemetry::Observation> observations_;  // reused per sample
};

}  // namespace zq::core::aggregator

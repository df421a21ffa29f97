// FaultRate: decides when a task faults too often to keep running it again.
//
// Contract:
// - Record(now) counts one fault. The time since the previous fault (or since
//   the start, for the first) gives a rate of 1/d per second, averaged by a
//   moving average whose age is the time-out in seconds. Faults with no time
//   between them add nothing.
// - The run gives up (Record returns true) once the average has stayed above
//   the rate limit for the whole time-out: the over-limit period starts at
//   the first fault that finds the average above the limit and ends at the
//   first that finds it back at or below.
// - A negative limit puts every fault over it; the warm-up of the average
//   still keeps the first ten faults from counting for anything else.
// - Not thread-safe: one per run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/sync/clock.h"
#include "ewma/ewma.h"

namespace zq::keelhold {

namespace sync = ::zq::core::sync;

class FaultRate {
 public:
  using TimePoint = sync::Clock::TimePoint;

  FaultRate(double rate_limit, std::chrono::nanoseconds timeout, TimePoint start);

  bool Record(TimePoint now);

  uint64_t Count() const { return count_; }
  double Average() const { return average_->Value(); }
  TimePoint OverLimitSince() const { return over_since_; }
  // "giving up after N errors at R/sec since T".
  std::string GiveUpText() const;

 private:
  const double rate_limit_;
  const std::chrono::nanoseconds timeout_;
  std::unique_ptr<ewma::MovingAverage> average_;
  uint64_t count_ = 0;
  TimePoint last_;
  TimePoint over_since_{};
  bool under_limit_ = true;
  bool within_timeout_ = true;
};

// Local date and time as "2006-01-02 15:04:05.5 +0100 CET": fraction without
// trailing zeros, then the zone offset and name.
std::string FormatTime(FaultRate::TimePoint t);

}  // namespace zq::keelhold

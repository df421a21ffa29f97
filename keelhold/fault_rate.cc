/*
 * Turns each fault's time into a rate and decides when to give up. Record measures the gap since
 * the previous fault (the start time, for the first), feeds 1/gap into the moving average and
 * tracks when the average first crossed the limit. GiveUpText reports the count, the average and
 * that crossing time, formatted by FormatTime.
 */
#include "keelhold/fault_rate.h"

#include <fmt/format.h>

#include <ctime>

namespace zq::keelhold {

FaultRate::FaultRate(double rate_limit, std::chrono::nanoseconds timeout, TimePoint start)
    : rate_limit_(rate_limit),
      timeout_(timeout),
      average_(ewma::NewMovingAverage(std::chrono::duration<double>(timeout).count())),
      last_(start) {}

bool FaultRate::Record(TimePoint now) {
  ++count_;
  double d = std::chrono::duration<double>(now - last_).count();
  // A gap of zero or less changes neither the average nor the over-limit state, but last_ still
  // moves forward and the stale flags decide the result.
  if (d > 0) {
    average_->Add(1 / d);
    if (average_->Value() > rate_limit_) {
      // Only an under-to-over change sets over_since_, so a run of over-limit faults keeps its
      // first start, and a drop under the limit makes the next crossing start afresh.
      if (under_limit_) over_since_ = now;
      // Example: limit 1, time-out 5s, faults every 100ms: the period opens at start+1.1s (the
      // eleventh fault), and fault 61 at start+6.1s is the first outside the time-out.
      within_timeout_ = now < over_since_ + timeout_;
      under_limit_ = false;
    } else {
      under_limit_ = true;
    }
  }
  last_ = now;
  return !under_limit_ && !within_timeout_;
}

std::string FaultRate::GiveUpText() const {
  return fmt::format("giving up after {} errors at {:.2f}/sec since {}", count_, Average(),
                     FormatTime(over_since_));
}

std::string FormatTime(FaultRate::TimePoint t) {
  auto ns = t.time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so a time before the epoch gives a negative remainder;
  // borrowing one second keeps frac in 0..999999999, e.g. -1ns becomes secs -1, frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32], zone[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string out = date;
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    // 120ms gives "120000000", trimmed to "12"; frac is nonzero here, so a nonzero digit always
    // exists.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + " " + zone;
}

}  // namespace zq::keelhold

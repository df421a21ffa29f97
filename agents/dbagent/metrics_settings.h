// The settings of the query metrics task, with their defaults, and the
// running totals it keeps across restarts.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace zq::agents::dbagent {

struct MetricsSettings {
  uint64_t hostId = 0;
  bool dryRun = false;
  bool disableTagging = false;
  bool disableDbMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  bool digestMetrics = true;
  bool sendSqlBytes = false;
  int64_t maxSampleSlots = 7500;
  double maxAvgDigestRate = 10;
  uint64_t multiplier = 1;  // subsampling multiplier
  // The quantile gate (one latency every 333,333 ns into the streams) reads
  // the event's capture time instead of the clock. The replay tool sets it:
  // its events are taken far faster than they were captured, and a gate on
  // the clock would pick different latencies on every run.
  bool quantileGateOnCaptureTime = false;
};

// The task's two running totals ("agents.zq_mysql_query.queries.tput" and
// "host.totals.queries.digest_truncated.tput"). The frame keeps them, so a
// run of the task restarted after a fault counts on instead of falling back
// to 0, which the aggregator would read as a huge negative rate.
struct MetricsTotals {
  uint64_t events = 0;
  uint64_t truncatedDigests = 0;
};

// A rate limit as an unsigned count: NaN and negative rates give 0, rates
// beyond the range the largest count (never undefined behaviour).
inline uint64_t RateAsCount(double rate) {
  if (!(rate > 0)) return 0;
  if (rate >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rate);
}

}  // namespace zq::agents::dbagent

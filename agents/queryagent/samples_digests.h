// TrackSamplesDigests: the sampling task's outcomes as running totals, and
// the watch on the rate of new query families, which raises the MySQL
// digest level when that rate stays high.
//
// Contract:
// - Counts each outcome code 0..7 on the sample-state queue; a code above 7
//   counts nothing and writes "Unknown Sample status sent to
//   TrackSamplesDigests" with the code. Every code, known or not, feeds the
//   rate detector at the current time with 1 for code 6 (a new family
//   handed to the digest queue) and 0 otherwise.
// - Each tick sends the eight totals ('d'), "agents.zq_mysql_query.digests
//   .avg_tput" (the detector's Rate) and, while the rate is high,
//   ".digests.high_rate" = 1. While the rate is high and autolimiting is on
//   it raises the digest level; when the level rose it queues a "High
//   Distinct Query Rate" event for the web API and starts a new detector.
//   The event goes through the event poster, so a slow or dead API never
//   holds this task; a failed post writes "Failed to send high distinct
//   query rate event: <error>" and then the message as an ordinary line.
// - The totals live in the frame's SampleDigestTotals, so a run restarted
//   after a fault counts on (no running total falls back to 0).
// - Returns when either queue is closed. Outcomes counted since the last
//   tick then go out in one last sample (stamped one second after that
//   tick), which raises no digest level.
#pragma once

#include <array>
#include <cstdint>

#include "agents/proto/mysql/digestlevel/level.h"
#include "agents/queryagent/event_poster.h"
#include "agents/queryagent/stats_task.h"
#include "core/sync/chan.h"
#include "core/sync/clock.h"

namespace zq::agents::queryagent {

enum class SampleDigestState : uint8_t {
  kSampleSent = 0,
  kSampleSendFailed = 1,
  kAuditSample = 2,
  kImportantSample = 3,
  kRateLimitedSample = 4,
  kSampleDropped = 5,
  kDigestSent = 6,
  kDigestDiscarded = 7,
};

using SampleStateQueue = core::sync::Chan<SampleDigestState>;

struct SampleDigestTotals {
  std::array<uint64_t, 8> byCode{};
};

struct DigestTrackingSettings {
  StatsTaskSettings task;
  double maxAvgDigestRate = 10;     // max-avg-digest-rate
  bool autolimitDigestRate = true;  // autolimit-digest-rate
};

struct DigestTrackingIO {
  std::shared_ptr<SampleStateQueue> states;
  std::shared_ptr<TickQueue> ticks;
  std::shared_ptr<StatsQueue> stats;
  proto::mysql::digestlevel::DigestLevel* level = nullptr;
  EventPoster* poster = nullptr;             // null: no API events
  const core::sync::Clock* clock = nullptr;  // the process clock when null
};

void TrackSamplesDigests(const DigestTrackingIO& io, const DigestTrackingSettings& settings,
                         SampleDigestTotals& totals);

}  // namespace zq::agents::queryagent

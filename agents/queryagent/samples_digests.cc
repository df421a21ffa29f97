#include "agents/queryagent/samples_digests.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agents/queryagent/ratedetector/detector.h"
#include "core/sync/select.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace zq::agents::queryagent {

namespace {

constexpr const char* kCodeMetric[8] = {
    "samples_sent.tput",       "samples_failedsend.tput", "samples_audit.tput",  "samples_important.tput",
    "samples_ratelimited.tput", "samples_dropped.tput",   "digests_sent.tput",   "digests_discarded.tput",
};

uint32_t UnixSeconds(core::sync::Clock::TimePoint t) {
  return static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

void PostHighRate(const DigestTrackingIO& io, uint64_t hostId, std::string message,
                  const core::sync::Clock& clock) {
  api_client::Event ev;
  ev.start = UnixSeconds(clock.Now());
  ev.uuid = core::uuid::Rand();
  ev.host = hostId;
  ev.type = "High Distinct Query Rate";
  ev.metric = AgentMetric("digests.avg_tput");
  ev.level = "warn";
  ev.message = message;
  if (io.poster == nullptr) return;
  io.poster->Post(std::move(ev), [message](const absl::Status& err) {
    log::Warnf("Failed to send high distinct query rate event: {}", std::string(err.message()));
    log::Println(message);
  });
}

}  // namespace

void TrackSamplesDigests(const DigestTrackingIO& io, const DigestTrackingSettings& settings,
                         SampleDigestTotals& totals) {
  const core::sync::Clock& clock = io.clock != nullptr ? *io.clock : core::sync::SystemClock();
  std::optional<ratedetector::Detector> detector;
  detector.emplace(settings.maxAvgDigestRate, clock);
  // Outcomes counted since the last sample: when an input closes before
  // the next tick they still go out, in one last sample.
  uint64_t untold = 0;
  std::optional<Tick> lastTick;
  auto sampleAt = [&](Tick t) {
    untold = 0;
    lastTick = t;
    auto sample = NewSample(settings.task.hostId, t);
    for (size_t code = 0; code < totals.byCode.size(); ++code) {
      core::telemetry::AddPoint(sample, AgentMetric(kCodeMetric[code]), static_cast<double>(totals.byCode[code]),
                                core::telemetry::kRunningTotal);
    }
    core::telemetry::AddPoint(sample, AgentMetric("digests.avg_tput"), detector->Rate(), core::telemetry::kGauge);
    if (detector->HighRate()) {
      core::telemetry::AddPoint(sample, AgentMetric("digests.high_rate"), 1, core::telemetry::kGauge);
    }
    return sample;
  };
  // The last sample only tells: the digest level is not raised at the end.
  auto end = [&] {
    if (untold > 0) Emit(*io.stats, sampleAt(LastSampleTime(lastTick, clock)), settings.task.dryRun);
  };
  // Counts the codes without feeding the detector; answers how many were
  // new families.
  auto tally = [&](SampleDigestState s) -> uint64_t {
    const auto code = static_cast<uint8_t>(s);
    if (code < totals.byCode.size()) {
      ++totals.byCode[code];
    } else {
      log::Warnf("Unknown Sample status sent to TrackSamplesDigests {}", code);
    }
    ++untold;
    return s == SampleDigestState::kDigestSent ? 1 : 0;
  };
  auto count = [&](SampleDigestState s, core::sync::Clock::TimePoint now) {
    detector->Inc(now, static_cast<double>(tally(s)));
  };
  // The sampling task hands its outcomes over in batches: a wake-up takes
  // what is already queued in one receive, up to a bound, before the ticks
  // are looked at again. The select is made once and waited on again and
  // again.
  constexpr size_t kStatesPerWakeUp = 512;
  std::vector<SampleDigestState> batch;
  batch.reserve(kStatesPerWakeUp);
  bool done = false;
  core::sync::Select select;
  select
      .RecvMany(*io.states, batch, kStatesPerWakeUp,
                [&](size_t n) {
                  if (n == 0) {
                    done = true;
                    end();
                    return;
                  }
                  // One reading of the clock for the batch: every code in
                  // it was queued by now. Codes fed to the detector at one
                  // time add up: one Inc of their sum leaves it as one Inc
                  // per code would (the first one closes a bucket or starts
                  // an active second, the rest only add their units).
                  uint64_t sent = 0;
                  for (SampleDigestState s : batch) sent += tally(s);
                  batch.clear();
                  detector->Inc(clock.Now(), static_cast<double>(sent));
                })
        .Recv(*io.ticks,
              [&](std::optional<Tick> t) {
                if (!t) {
                  // The stop: what the input already holds is told too
                  // (the stop closes it before the ticks end).
                  for (size_t n = io.states->capacity(); n > 0; --n) {
                    auto s = io.states->try_recv();
                    if (!s) break;
                    count(*s, clock.Now());
                  }
                  done = true;
                  end();
                  return;
                }
                auto sample = sampleAt(*t);
                if (detector->HighRate() && settings.autolimitDigestRate && io.level != nullptr &&
                    io.level->Increase()) {
                  PostHighRate(io, settings.task.hostId,
                               fmt::format("High distinct query rate detected at ~{:.1f} new queries / sec. The "
                                           "digest level has been increased in the agent to limit the number of "
                                           "distinct queries. Please contact Orvelle for support.",
                                           detector->Rate()),
                               clock);
                  detector.emplace(settings.maxAvgDigestRate, clock);
                }
                Emit(*io.stats, std::move(sample), settings.task.dryRun);
              });
  while (!done) select.Wait();
}

}  // namespace zq::agents::queryagent

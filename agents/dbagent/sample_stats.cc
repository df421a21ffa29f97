#include "agents/dbagent/sample_stats.h"

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "agents/queryagent/filter/droporvelle/droporvelle.h"
#include "agents/queryagent/filter/dropunsampled/dropunsampled.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/errors/errors.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/longrunning/longrunning.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "log/log.h"

namespace zq::agents::dbagent {

namespace filter = queryagent::filter;
using queryagent::SampleDigestState;

filter::FilterChain BuildSampleChain(const SampleSettings& s) {
  std::vector<filter::FilterPtr> list;
  list.push_back(std::make_shared<filter::eligible::EligibleFilter>());
  if (s.sampleMinFamilyTime > 0) {
    list.push_back(std::make_shared<filter::longrunning::LongRunningFilter>(s.sampleMinFamilyTime));
  }
  if (s.sampleInterval >= 1 && s.maxSampleSlots > 0) {
    list.push_back(std::make_shared<filter::probability::ProbabilityFilter>(s.sampleInterval, s.maxSampleSlots));
  }
  list.push_back(std::make_shared<filter::errors::ErrorFilter>());
  if (s.sampleRateLimit > 0) list.push_back(filter::limit::New(s.sampleRateLimit));
  for (const auto& f : s.extraSampleFilters) list.push_back(f);
  list.push_back(std::make_shared<filter::dropunsampled::DropUnsampledFilter>());
  list.push_back(std::make_shared<filter::droporvelle::DropOrvelleQueriesFilter>());
  list.push_back(s.samplePatternFilter);
  return filter::FilterChain(list);
}

void logQuery(QueryLog& log, const proto::query::QueryEvent& event) {
  std::string ts = TimeText(event.Timestamp());
  std::string id = std::to_string(event.QueryID());
  if (!log.Write({ts, id, event.Digest(), event.Text()})) log::Debugf("Couldn't log query {}", id);
}

api_client::QuerySample BuildSample(const proto::query::QueryEvent& ev, const SampleSettings& s, bool important) {
  api_client::QuerySample out;
  out.Query = ev.QueryID();
  out.Database = std::string(ev.Database());
  out.User = std::string(ev.User());
  out.Origin = std::string(ev.Origin());
  out.ApplicationName = std::string(ev.ApplicationName());
  out.Host = s.hostId;
  out.Ts = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(ev.Timestamp().time_since_epoch()).count());
  int64_t ns = ev.Duration().count();
  out.Latency = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  size_t limit = important ? s.maxImportantSampleLength : s.maxSampleLength;
  const std::string& text = ev.Text();
  if (text.size() > limit) {
    out.Text = text.substr(0, limit);
    out.Truncated = true;
    if (important) {
      log::Debugf("Sample text for important query {:016x}/{} is too long, truncating sample.", ev.QueryID(),
                  ev.Action());
    } else {
      log::Debugf("Sample text for query {:016x}/{} is too long, truncating sample.", ev.QueryID(), ev.Action());
    }
  } else {
    out.Text = text;
    log::Debugf("capturing sample for {:016x}/{} db={:?} len={} warn={} error={} tags={}", ev.QueryID(), ev.Action(),
                ev.Database(), text.size(), ev.Warnings() > 0, !ev.Error().empty(), ev.Tags().size());
  }
  out.SampleError = ev.Error();
  out.SampleWarnings = ev.Warnings();
  out.ConnectionId = ev.ConnectionId();
  out.TextEmptyReason = std::string(ev.TextEmptyReason());
  return out;
}

namespace {

// Events taken at a time.
constexpr size_t kSampleBatch = 128;

// The outcome codes go to the outcome queue together: when the task is
// about to wait for events, or once this many have gathered (below the
// queue's default size of 500, so a hand-off fits at once). One lock and
// one wake-up of the outcome reader per hand-off instead of one per
// statement or per batch: on a busy core the reader, woken, takes the
// core from this task, and a hand-off per batch cost two task switches
// per 128 statements.
constexpr size_t kCodesPerHandOff = 384;

}  // namespace

void SampleStats(const SampleStatsIO& io, const SampleSettings& settings) {
  const core::sync::Clock& clock = io.clock != nullptr ? *io.clock : core::sync::SystemClock();
  filter::FilterChain chain = BuildSampleChain(settings);
  std::vector<SampleDigestState> codes;
  // At most four codes per statement.
  codes.reserve(kCodesPerHandOff + kSampleBatch * 4);
  auto put = [&](SampleDigestState code) {
    if (io.states) codes.push_back(code);
  };
  // The filters count whole seconds (rate windows, per-second and
  // per-minute budgets), and a batch is checked within microseconds of its
  // taking: one clock reading serves the batch, as if the task had checked
  // it all at the moment it took it.
  core::sync::Clock::TimePoint now{};
  // The batch's families are offered to the digest queue together (one
  // lock per batch); answers[i] belongs to the i-th offering event.
  const bool offerDigests = io.digests && !settings.dryRun;
  std::array<queries::DigestQueue::Offer, kSampleBatch> offers;
  std::array<queries::QueueStatus, kSampleBatch> answers;
  // What the task decided of each event of the batch while gathering the
  // offers (the event's accessors are virtual calls: each is read once).
  enum class Seen : uint8_t { kBlacklisted, kOffered, kNotOffered };
  std::array<Seen, kSampleBatch> seen;
  size_t offered = 0;
  auto handle = [&](const proto::query::QueryEvent& ev, Seen how) {
    if (how == Seen::kBlacklisted) return;
    if (how == Seen::kOffered) {
      auto answer = answers[offered++];
      switch (answer) {
        case queries::kQueued:
          put(SampleDigestState::kDigestSent);
          if (io.queryLog) logQuery(*io.queryLog, ev);
          break;
        case queries::kQueueFull:
          put(SampleDigestState::kDigestDiscarded);
          break;
        case queries::kNotQueued:
          break;
        default:
          log::Debugf("Unknown status queueing digest: {}", int(answer));
      }
    }
    if (!io.samples) return;
    if (ev.ApplicationName() == "ZORN") {
      put(SampleDigestState::kSampleDropped);
      return;
    }
    const filter::EventFacts facts(ev);
    filter::Result r = chain.Check(now, facts);
    if (filter::Important(r)) put(SampleDigestState::kImportantSample);
    if (filter::Audit(r)) put(SampleDigestState::kAuditSample);
    if (filter::RateLimited(r)) put(SampleDigestState::kRateLimitedSample);
    if (filter::Drop(r)) {
      put(SampleDigestState::kSampleDropped);
      return;
    }
    if (!filter::Sample(r) || facts.queryId == 0) return;
    if (io.samples->try_send(BuildSample(ev, settings, filter::Important(r)))) {
      put(SampleDigestState::kSampleSent);
    } else {
      log::Debugf("unable to send sample for {:016x}/{}", facts.queryId, facts.action);
      put(SampleDigestState::kSampleSendFailed);
    }
  };
  auto handOff = [&] {
    if (codes.empty()) return;
    io.states->send_many(codes);
    codes.clear();
  };
  std::vector<proto::query::QueryEventPtr> events;
  events.reserve(kSampleBatch);
  for (;;) {
    if (io.events->try_recv_many(events, kSampleBatch) == 0) {
      // Nothing queued: what was gathered goes out before the wait.
      handOff();
      if (io.events->recv_many(events, kSampleBatch) == 0) break;
    }
    if (io.samples) now = clock.Now();
    size_t n = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      const proto::query::QueryEvent& ev = *events[i];
      if (ev.IsBlacklisted()) {
        seen[i] = Seen::kBlacklisted;
        continue;
      }
      seen[i] = Seen::kNotOffered;
      if (!offerDigests) continue;
      std::string_view digest = ev.Digest();
      if (digest.empty()) continue;
      seen[i] = Seen::kOffered;
      offers[n++] = {ev.QueryID(), digest};
    }
    if (n > 0) io.digests->QueueQueryDigests(std::span(offers.data(), n), std::span(answers.data(), n));
    offered = 0;
    for (size_t i = 0; i < events.size(); ++i) handle(*events[i], seen[i]);
    // The events go back before a wait for room on the outcome queue.
    events.clear();
    if (codes.size() >= kCodesPerHandOff) handOff();
  }
}

}  // namespace zq::agents::dbagent

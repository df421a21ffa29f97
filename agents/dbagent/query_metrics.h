// QueryMetrics: the state of the query metrics task: every query event goes
// into the statistics records of its family and of its database, user,
// caller, verb and comment tags; once a second the records are handed over
// as a MetricsSnapshot, which WriteSample turns into one Sample.
//
// A statement costs one lookup: the fold of its family and texts (see
// RecordSets), which knows the records the statement counts in and keeps
// its sums until the records are read (the tick, the minute's pruning, the
// caches starting again) -- adding them per statement to six or more
// records was most of the task's work. What depends on the order of the
// statements (the latency streams, the error codes) goes to the records at
// once.
//
// Ingest and sample writing are split so that the per-second flush costs
// the ingest path only a swap: the records of the closing second travel in
// the snapshot (a whole RecordSets generation) to the sample writer, which
// formats the points, clears the records and hands the generation back for
// reuse with GiveBack. Tick requires the previous generation back.
//
// Rules kept here (per event): blacklisted events are ignored; an event is
// counted when its duration is above 0 and it is no cursor operation, a
// close always; only actions starting q, p, e, f, c are taken; an event
// tagged zqopts=sampleexplain adds no warnings, flags, errors or tags; at
// most one latency every 333,333 ns goes into the quantile streams (into
// every record of that event); comment tags are scrubbed, and counted only
// when both name and value stay non-empty; tags go to the tag queue without
// waiting (a full queue drops them).
//
// Not thread-safe: one task owns a QueryMetrics; a snapshot belongs to
// whoever holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agents/dbagent/family_stats.h"
#include "agents/dbagent/histogram.h"
#include "agents/dbagent/metrics_settings.h"
#include "agents/dbagent/query_tag.h"
#include "agents/dbagent/record_sets.h"
#include "agents/dbagent/tag_rate_watch.h"
#include "agents/proto/query/query_event.h"
#include "core/sync/clock.h"
#include "core/telemetry/sample.h"

namespace zq::agents::dbagent {

inline constexpr std::chrono::nanoseconds kQuantileGate{333'333};

// Tags gathered before a batch hands them to the tag queue without being
// asked: a quarter of the queue (kQueryTagQueueSize), so that a tag task
// that lags a few hand-offs behind still finds room for them.
inline constexpr size_t kTagsPerHandOff = 1024;

struct MetricsSnapshot {
  uint64_t hostId = 0;
  uint32_t second = 0;
  std::unique_ptr<RecordSets> sets;
  std::optional<familyStats> totals;  // only when it counted events
  std::vector<std::pair<std::string, double>> tagGauges;
  bool writeTags = false;  // else the tag records are dropped
  familyStats taggedTotals;
  histogram latencies = newQueryLatencyHistogram();
  MetricsTotals running;
};

class QueryMetrics {
 public:
  // `tagQueue` and `watch` may be null (no tag upload; tagging off).
  QueryMetrics(const MetricsSettings& settings, MetricsTotals& totals, const core::sync::Clock& clock,
               std::shared_ptr<QueryTagQueue> tagQueue, TagRateWatch* watch);
  QueryMetrics(const QueryMetrics&) = delete;
  QueryMetrics& operator=(const QueryMetrics&) = delete;

  void Add(const proto::query::QueryEvent& ev);
  // The same for several events; their tags wait to be offered to the tag
  // queue together, by FlushTags, or here once kTagsPerHandOff of them
  // have gathered: one lock and one wake-up of the tag task per hand-off.
  void AddBatch(const std::vector<proto::query::QueryEventPtr>& events);
  // Offers the waiting tags to the tag queue (the task does so before it
  // waits for events).
  void FlushTags();
  bool TagsWaiting() const { return !offered_.empty(); }

  // The snapshot of the closing second, or nothing when no family record
  // exists (outside dry-run mode). REQUIRES: SpareReady().
  std::optional<MetricsSnapshot> Tick(core::sync::Clock::TimePoint t);
  // Drops the records that counted nothing since the last tick.
  void Minute(core::sync::Clock::TimePoint t);

  bool SpareReady() const { return spare_ != nullptr; }
  void GiveBack(std::unique_ptr<RecordSets> sets);

  // The current generation; its records lack the sums still in folds.
  const RecordSets& Current() const { return *cur_; }

 private:
  DimensionRef& Database(std::string_view text);
  DimensionRef& User(std::string_view text);
  DimensionRef& Caller(std::string_view text);
  DimensionRef& Verb(std::string_view text);
  TagRef& CommentTag(const proto::query::Tag& tag);
  // `textsKey`: the event's texts as MakeEventKey writes them.
  EventDimensions& Dimensions(const proto::query::QueryEvent& ev, std::string_view textsKey);
  EventFold& FoldOf(FamilySet set, uint64_t queryId, const proto::query::QueryEvent& ev);
  void ResolveTags(const proto::query::QueryEvent& ev, EventDimensions& d);
  bool Tagging() const { return watch_ != nullptr && watch_->Tagging(); }
  void FeedTagWatch(const EventDimensions& d);
  static void MakeFoldTags(EventFold& f, uint64_t queryId);
  // Calls f with every record a statement of `fold` counts in (`tagged`:
  // also the comment tag records and the tagged totals).
  template <class F>
  void ForEachRecord(const EventFold& fold, bool tagged, F&& f);
  // Adds the folds' sums to their records (before anything reads or
  // erases records).
  void Spread();
  void AddOne(const proto::query::QueryEvent& ev);
  // The quantile gate's time: the clock, read once per batch in AddBatch.
  core::sync::Clock::TimePoint GateNow();
  static familyStats NewTotalsRecord();

  const MetricsSettings settings_;
  MetricsTotals& totals_;
  const core::sync::Clock& clock_;
  std::shared_ptr<QueryTagQueue> tagQueue_;
  TagRateWatch* watch_;

  std::unique_ptr<RecordSets> cur_ = std::make_unique<RecordSets>();
  std::unique_ptr<RecordSets> spare_ = std::make_unique<RecordSets>();
  bool clearSpare_ = false;  // a minute tick came while the spare was away

  familyStats totalsRecord_ = NewTotalsRecord();
  familyStats taggedTotals_;
  histogram latencies_ = newQueryLatencyHistogram();
  core::sync::Clock::TimePoint lastQuantile_;
  core::sync::Clock::TimePoint batchNow_;
  bool batchClock_ = false;     // inside AddBatch
  bool batchNowKnown_ = false;  // batchNow_ was read for this batch
  uint32_t nowSec_;

  // Per-event scratch, kept for its storage (clear() keeps the capacity).
  std::string scratch_;
  std::string foldKey_;
  // The tags waiting for the next FlushTags: the lists of the folds of the
  // statements that offered them (copied into the queue only there).
  std::vector<std::span<const QueryTag>> offered_;
  size_t offeredTags_ = 0;
};

// The sample of a snapshot: every record's points, then the records
// cleared (the generation is ready for GiveBack).
core::telemetry::Sample WriteSample(MetricsSnapshot& snap, uint64_t multiplier);

}  // namespace zq::agents::dbagent

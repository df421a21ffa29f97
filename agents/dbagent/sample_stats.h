// SampleStats: the sampling task. For every query event it offers a newly
// seen family to the digest queue and the query log, runs the sample filter
// chain, and hands a chosen event, as a QuerySample, to the query-sample
// queue without waiting. Each outcome goes on the sample-state queue as a
// SampleDigestState code (waiting when that queue is full).
//
// Contract: the chain is built once at the start; the task returns when
// the event queue is closed and drained. The digest queue, the query-sample
// queue, the sample-state queue and the query log may each be absent.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agents/dbagent/query_log.h"
#include "agents/proto/query/queue.h"
#include "agents/queries/digest_queue.h"
#include "agents/queryagent/filter/chain.h"
#include "agents/queryagent/samples_digests.h"
#include "api-client/records.h"
#include "core/sync/chan.h"
#include "core/sync/clock.h"

namespace zq::agents::dbagent {

using QuerySampleQueue = core::sync::Chan<api_client::QuerySample>;

// The statistics options the chain and the samples are built from, with
// their defaults; the option validation fills them.
struct SampleSettings {
  uint64_t hostId = 0;
  bool dryRun = false;
  double sampleMinFamilyTime = 1;    // sample-min-family-time
  double sampleInterval = 360;       // sample-interval
  int64_t maxSampleSlots = 7500;     // max-sample-slots
  int64_t sampleRateLimit = 120;     // sample-rate-limit
  size_t maxSampleLength = 4096;     // max-sample-length
  size_t maxImportantSampleLength = 16384;  // max-important-sample-length
  // extraSampleFilters and samplePatternFilter of the option validation.
  std::vector<queryagent::filter::FilterPtr> extraSampleFilters;
  queryagent::filter::FilterPtr samplePatternFilter;
};

struct SampleStatsIO {
  std::shared_ptr<proto::query::QueryEventQueue> events;  // fan output 1
  std::shared_ptr<queries::DigestQueue> digests;
  std::shared_ptr<QuerySampleQueue> samples;              // null when sampling is off
  std::shared_ptr<queryagent::SampleStateQueue> states;
  std::shared_ptr<QueryLog> queryLog;                     // null without query-log
  const core::sync::Clock* clock = nullptr;               // the process clock when null
};

// The chain in its fixed order, without the filters the settings switch off.
queryagent::filter::FilterChain BuildSampleChain(const SampleSettings& settings);

void SampleStats(const SampleStatsIO& io, const SampleSettings& settings);

// One query-log record of the event.
void logQuery(QueryLog& log, const proto::query::QueryEvent& event);

// The sample of a chosen event; `important` picks the length limit.
api_client::QuerySample BuildSample(const proto::query::QueryEvent& event, const SampleSettings& settings,
                                    bool important);

}  // namespace zq::agents::dbagent

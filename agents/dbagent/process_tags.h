// ProcessTags: turns the query metrics task's stream of query tags into
// uploads of the query records' tag lists to the web API.
//
// Contract:
// - A tag passes the name filter when its name is in the allow list, or,
//   with an empty allow list, when it is not in the deny list (a non-empty
//   allow list decides alone). Filtered tags are not counted.
// - A set sketch of (query id, name, value) remembers what was batched; a
//   pair it definitely saw is not batched again, even after a failed upload
//   (nothing is retried), until the sketch forgets it.
// - At most `limit` tags are batched between uploads (300 at first, 45 more
//   after each upload, up to 3000); further tags are counted as discarded.
// - Uploads happen on a tick once the next-send time has passed (60 s after
//   the start, then 54-66 s after each upload), each on a task of its own;
//   a one-token queue keeps at most one in flight, and a tick that finds
//   the last upload still running reports "send_wait.tput" and keeps the
//   batch. Neither a slow nor a dead API ever holds this task.
// - Each tick with something to report puts one sample of gauges on the
//   stats queue (waiting when it is full); a quiet tick sends nothing.
// - Returns as soon as the tag queue or the tick queue is closed; pending
//   tags are dropped, a running upload finishes on its own task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agents/dbagent/query_tag.h"
#include "agents/queryagent/stats_task.h"
#include "api-client/client.h"
#include "core/sync/clock.h"
#include "core/sync/wait_group.h"

namespace zq::agents::dbagent {

inline constexpr uint32_t kTagBatchStart = 300;
inline constexpr uint32_t kTagBatchMax = 3000;
inline constexpr uint32_t kTagBatchStep = (kTagBatchMax - kTagBatchStart) / 60;
inline constexpr std::chrono::seconds kTagSendPeriod{60};

// Told about every batch of upload records as it is formed.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void Report(const std::vector<api_client::Query>& records) = 0;
};

// Writes "Sent tags for %d queries" at debug level.
class ResultLogger final : public ResultReporter {
 public:
  void Report(const std::vector<api_client::Query>& records) override;
};

struct TagUploadSettings {
  uint64_t hostId = 0;
  bool dryRun = false;
  int64_t maxTagSlots = 1000000;     // max-tag-slots: size of the sketch
  // Looked up by a tag's view, without a string of their own per tag.
  std::set<std::string, std::less<>> allowlist;  // tagAllowlistSet
  std::set<std::string, std::less<>> denylist;   // tagDenylistSet
};

struct ProcessTagsIO {
  std::shared_ptr<QueryTagQueue> tags;
  std::shared_ptr<queryagent::TickQueue> ticks;
  std::shared_ptr<api_client::Client> api;  // null: batches are formed and reported only
  ResultReporter* reporter = nullptr;       // null: a ResultLogger
  std::string program = "zq-mysql-query";   // the option set's name
  std::shared_ptr<queryagent::StatsQueue> stats;
  const core::sync::Clock* clock = nullptr;  // the process clock when null
  std::function<double()> random;            // u in [0, 1); a uniform draw when empty
  core::sync::WaitGroup* uploads = nullptr;  // counts running uploads (tests)
};

void ProcessTags(const ProcessTagsIO& io, const TagUploadSettings& settings);

// One upload: PUT /queries with the records; failures are logged, never
// retried.
void sendTags(const std::vector<api_client::Query>& records, api_client::Client& api);

// "agents." + the program name as one metric-name component + ".querytag.".
std::string TagMetricPrefix(const std::string& program);

}  // namespace zq::agents::dbagent

// Watchdog: what the query metrics task does while the tag-rate detector
// reports a high rate. Tag names that carry too many distinct values (more
// than the square root of the number of tag records) are blocked through
// the digester's deny list; when no single name stands out, tag metrics are
// switched off altogether. Each step is logged and announced to the web API.
//
// The watchdog never waits on the web API: events go to an EventSink, which
// must hand them on without blocking (a bounded queue in front of a posting
// task, which calls PostEvent). An empty sink means there is no API client.
//
// One watchdog per process, used by the query metrics task only; it keeps
// the misfire count and when a misfire was last logged at the ordinary
// level.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api-client/client.h"
#include "api-client/records.h"
#include "core/sync/clock.h"

namespace zq::agents::queryagent::tagrate {

inline constexpr const char* kHighTagRateEventType = "High Distinct Tag Rate";
inline constexpr const char* kTagRateMetric = "agents.zq_mysql_query.tags.avg_tput";

struct WatchdogSettings {
  double maxAvgDigestRate = 10;  // max-avg-digest-rate
};

// Denies a tag name (the decoders' tag policy's AddDenylisted).
using BlockTag = std::function<void(const std::string& name)>;
// Takes an event for posting; must not block.
using EventSink = std::function<void(api_client::Event)>;

class Watchdog {
 public:
  explicit Watchdog(WatchdogSettings settings, const core::sync::Clock& clock = core::sync::SystemClock())
      : settings_(settings), clock_(&clock) {}

  // `tags` is the query metrics task's set of tag records, any map whose
  // keys have a Name. Answers true when the caller must start a new
  // tag-rate detector and not write its tag records on this tick.
  // `disableTagging` is the process's disable-tagging switch; the watchdog
  // may turn it on, never off.
  template <class TagMap>
  bool handleHighTagRate(const TagMap& tags, const BlockTag& block, uint64_t hostId, const EventSink& events,
                         bool& disableTagging) {
    std::map<std::string, uint64_t> perName;
    for (const auto& entry : tags) perName[entry.first.Name] += 1;
    return handleCounts(tags.size(), perName, block, hostId, events, disableTagging);
  }

  // The same from the number of tag records and their count per name.
  bool handleCounts(uint64_t records, const std::map<std::string, uint64_t>& perName, const BlockTag& block,
                    uint64_t hostId, const EventSink& events, bool& disableTagging);

  uint64_t misfires() const { return misfires_; }

 private:
  api_client::Event NewEvent(uint64_t hostId, const char* level, std::string message) const;

  WatchdogSettings settings_;
  const core::sync::Clock* clock_;
  uint64_t misfires_ = 0;
  core::sync::Clock::TimePoint lastLoggedMisfire_{};  // the zero time at first
};

// Posts one watchdog event to the web API, blocking; a failure writes the
// warning "Failed to send high distinct tag rate event [MESSAGE]: ERROR".
// For the task behind the EventSink.
void PostEvent(api_client::Client& client, api_client::Event event);

}  // namespace zq::agents::queryagent::tagrate

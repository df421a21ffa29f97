// TagRateWatch: the query metrics task's watch on the rate of distinct
// comment-tag values: the tag-rate detector and, when it reports a high
// rate, the watchdog that blocks the tag names carrying too many values.
//
// Contract: owned by the metrics task, not thread-safe. The watchdog's
// events go to the web API through the event poster, never from the
// metrics task itself, so a slow API cannot hold the task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agents/dbagent/metrics_settings.h"
#include "agents/dbagent/record_sets.h"
#include "agents/queryagent/event_poster.h"

namespace zq::agents::dbagent {

// Denies a tag name in the digester (AddDenylistedTag).
using BlockTagFn = std::function<void(const std::string&)>;

class TagRateWatch {
 public:
  TagRateWatch(const MetricsSettings& settings, BlockTagFn block, queryagent::EventPoster* poster);
  TagRateWatch(const TagRateWatch&) = delete;
  TagRateWatch& operator=(const TagRateWatch&) = delete;

  // False once the watchdog has switched tag metrics off.
  bool Tagging() const { return tagging_; }

  void AddTag(std::string_view name, std::string_view value, uint32_t now);
  double AverageRate() const;
  bool HighRate() const;
  bool Primed() const;
  // The watchdog over the tag records; true when the tag records must not
  // be written on this tick (a new detector has then been started).
  bool OnHighRate(const RecordSets::TagMap& tags);

 private:
  const MetricsSettings settings_;
  BlockTagFn block_;
  queryagent::EventPoster* poster_;
  bool tagging_;
};

}  // namespace zq::agents::dbagent

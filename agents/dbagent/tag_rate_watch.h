// TagRateWatch: the query metrics task's watch on the rate of distinct
// comment-tag values: the tag-rate detector and, when it reports a high
// rate, the watchdog that blocks the tag names carrying too many values or
// switches tag metrics off.
//
// Contract:
// - The frame keeps one watch for the life of the process and hands it to
//   every run of the metrics task: disable-tagging, once the watchdog has
//   turned it on, stays on after a restart, and the watchdog's misfire
//   count is the process's.
// - The detector is absent while tagging is off.
// - The watchdog's events go to the web API through the event poster,
//   never from the metrics task itself, so a slow or dead API cannot hold
//   the task (and, through back-pressure, the capture). A failed post
//   writes "Failed to send high distinct tag rate event [MESSAGE]: ERROR".
// - Used by one task at a time; not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents/dbagent/metrics_settings.h"
#include "agents/dbagent/record_sets.h"
#include "agents/queryagent/event_poster.h"
#include "agents/queryagent/tagrate/detector.h"
#include "agents/queryagent/tagrate/watchdog.h"
#include "core/sync/clock.h"

namespace zq::agents::dbagent {

// Denies a tag name in the decoders' tag policy (AddDenylisted).
using BlockTagFn = std::function<void(const std::string&)>;

// The detector's time window for a pair to count as new again, seconds.
inline constexpr uint32_t kTagRateTimeThreshold = 60;

class TagRateWatch {
 public:
  // `poster` may be null (no API events).
  TagRateWatch(const MetricsSettings& settings, BlockTagFn block, queryagent::EventPoster* poster,
               const core::sync::Clock& clock = core::sync::SystemClock());
  TagRateWatch(const TagRateWatch&) = delete;
  TagRateWatch& operator=(const TagRateWatch&) = delete;

  // False once disable-tagging is on.
  bool Tagging() const { return !disableTagging_; }

  void AddTag(std::string_view name, std::string_view value, uint32_t now);
  // The detector's previous bucket average, unclamped.
  double AverageRate() const;
  bool HighRate() const;
  bool Primed() const;
  // The watchdog over the tag records; true when the tag records must not
  // be written on this tick (a new detector, or none once tagging is off,
  // has then replaced the old one).
  bool OnHighRate(const RecordSets::TagMap& tags);

  uint64_t Misfires() const { return watchdog_.misfires(); }

 private:
  void Renew();

  const MetricsSettings settings_;
  BlockTagFn block_;
  queryagent::EventPoster* poster_;
  const core::sync::Clock& clock_;
  bool disableTagging_;
  std::optional<queryagent::tagrate::Detector> detector_;
  queryagent::tagrate::Watchdog watchdog_;
};

}  // namespace zq::agents::dbagent

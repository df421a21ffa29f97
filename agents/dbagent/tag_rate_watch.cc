/*
 * Keeps an optional tag-rate detector that Renew rebuilds, next to a watchdog that lives across
 * renewals. AddTag feeds the detector, and the rate queries answer false or 0 while it is absent.
 * OnHighRate counts the tag records per name and hands them to the watchdog, with a sink that
 * posts events through the poster. When the watchdog reports a reset, the detector is renewed.
 */
#include "agents/dbagent/tag_rate_watch.h"

#include <map>
#include <utility>

#include "log/log.h"

namespace zq::agents::dbagent {

TagRateWatch::TagRateWatch(const MetricsSettings& settings, BlockTagFn block, queryagent::EventPoster* poster,
                           const core::sync::Clock& clock)
    : settings_(settings),
      block_(std::move(block)),
      poster_(poster),
      clock_(clock),
      disableTagging_(settings.disableTagging),
      watchdog_(queryagent::tagrate::WatchdogSettings{settings.maxAvgDigestRate}, clock) {
  // Builds the first detector, or none when tagging starts off.
  Renew();
}

void TagRateWatch::Renew() {
  // Reset first, so that with tagging off no old detector stays behind.
  detector_.reset();
  if (!disableTagging_) {
    detector_.emplace(settings_.maxSampleSlots, kTagRateTimeThreshold, settings_.maxAvgDigestRate, clock_);
  }
}

void TagRateWatch::AddTag(std::string_view name, std::string_view value, uint32_t now) {
  if (detector_) detector_->AddTag(name, value, now);
}

double TagRateWatch::AverageRate() const { return detector_ ? detector_->RealRate() : 0; }
bool TagRateWatch::HighRate() const { return detector_ && detector_->HighRate(); }
bool TagRateWatch::Primed() const { return detector_ && detector_->Primed(); }

bool TagRateWatch::OnHighRate(const RecordSets::TagMap& tags) {
  // Records per tag name; for example, three records named "a" give a → 3.
  std::map<std::string, uint64_t> perName;
  for (const auto& [key, rec] : tags) perName[rec.name] += 1;
  queryagent::tagrate::EventSink sink;
  if (poster_ != nullptr) {
    // The message is copied before the event is moved into Post, so the failure callback can still
    // log it.
    sink = [poster = poster_](api_client::Event ev) {
      std::string message = ev.message;
      poster->Post(std::move(ev), [message](const absl::Status& err) {
        log::Warnf("Failed to send high distinct tag rate event [{}]: {}", message, std::string(err.message()));
      });
    };
  }
  const bool reset = watchdog_.handleCounts(tags.size(), perName, block_, settings_.hostId, sink, disableTagging_);
  // A reset replaces the detector, or leaves none when tagging is now off.
  if (reset) Renew();
  return reset;
}

}  // namespace zq::agents::dbagent

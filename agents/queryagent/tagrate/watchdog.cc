/*
 * Answers a tag-rate alarm. Too few counted tags make it a logged misfire. Otherwise each tag name
 * whose count exceeds the integer square root of the total is blocked. When no single name stands
 * out, all tag metrics are disabled through the caller's flag. Events carry the clock's current
 * second and a random uuid, and PostEvent sends one, logging any failure.
 */
#include "agents/queryagent/tagrate/watchdog.h"

#include <chrono>

#include "agents/queryagent/ratedetector/threshold.h"
#include "xnet/quote.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace zq::agents::queryagent::tagrate {

namespace {

uint64_t IntegerSqrt(uint64_t n) {
  // The double root is corrected in both directions, so the result is floor(sqrt(n)) even where
  // double rounding misses for large n.
  auto r = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
  while (r > 0 && r * r > n) --r;
  while ((r + 1) * (r + 1) <= n) ++r;
  return r;
}

// A misfire is logged at normal level at most once per this interval; the misfires in between go
// to debug.
constexpr auto kMisfireLogInterval = std::chrono::seconds(300);

}  // namespace

api_client::Event Watchdog::NewEvent(uint64_t hostId, const char* level, std::string message) const {
  api_client::Event ev;
  ev.start = static_cast<uint32_t>(
      std::chrono::floor<std::chrono::seconds>(clock_->Now().time_since_epoch()).count());
  ev.uuid = core::uuid::Rand();
  ev.host = hostId;
  ev.type = kHighTagRateEventType;
  ev.metric = kTagRateMetric;
  ev.level = level;
  ev.message = std::move(message);
  return ev;
}

bool Watchdog::handleCounts(uint64_t n, const std::map<std::string, uint64_t>& perName, const BlockTag& block,
                            uint64_t hostId, const EventSink& events, bool& disableTagging) {
  // Ten seconds' worth at the configured rate: for example, a rate of 10 needs at least 100 tags
  // before the alarm is trusted.
  const uint64_t limit = ratedetector::UnsignedPart(settings_.maxAvgDigestRate * 10);
  if (n < limit) {
    // Too few records for the rate to be a flood of values: the detector
    // misfired (for example on a burst of new db/user/origin pairs).
    misfires_ += 1;
    const auto now = clock_->Now();
    // A logged misfire within the interval goes to debug and leaves lastLoggedMisfire_ unchanged,
    // so the throttle runs from the last normal-level log.
    if (now - lastLoggedMisfire_ < kMisfireLogInterval) {
      log::Debugf("tagrate detector misfire: {} < {} tags; misfire number {}", n, limit, misfires_);
    } else {
      log::Printf("tagrate detector misfire: {} < {} tags; misfire number {}", n, limit, misfires_);
      lastLoggedMisfire_ = now;
    }
    return false;
  }

  // A name is blocked when its count exceeds floor(sqrt(n)); with n = 400, that means any name
  // above 20.
  const uint64_t most = IntegerSqrt(n);
  size_t blocked = 0;
  for (const auto& [name, count] : perName) {
    if (count <= most) continue;
    log::Printf("tag {} triggered the Tag Rate detector [{} in {}; {} tag names], blocking", name, count, n,
                perName.size());
    if (block) block(name);
    ++blocked;
    // Per-tag info events go out only while tag metrics as a whole are still enabled.
    if (events && !disableTagging) {
      events(NewEvent(hostId, "info",
                      "High distinct tag rate detected for " + xnet::Quote(name) +
                          ". Tag metrics disabled for that particular tag."));
    }
  }
  // At least one name blocked and tagging still on: the alarm is handled without the warn event.
  if (blocked > 0 && !disableTagging) return true;
  // No single name dominated, so the caller's flag turns off all tag metrics.
  if (blocked == 0) {
    log::Warnf("too many tag names [{} names for {} tags], disabling tag metrics", perName.size(), n);
    disableTagging = true;
  }
  // Reached when tagging is off, whether just now or before this call, so the warn event goes out
  // in both cases.
  if (events) {
    events(NewEvent(hostId, "warn",
                    "High distinct tag rate detected. Tag metrics disabled. Please contact Orvelle for support."));
  }
  return true;
}

void PostEvent(api_client::Client& client, api_client::Event event) {
  auto result = client.Events.Create(event);
  if (!result.error.ok()) {
    log::Warnf("Failed to send high distinct tag rate event [{}]: {}", event.message,
               std::string(result.error.message()));
  }
}

}  // namespace zq::agents::queryagent::tagrate

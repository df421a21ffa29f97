/*
 * The strict threshold test runs before the placeholder test, so placeholders are marked only when
 * not above the threshold.
 */
#include "agents/queryagent/filter/longrunning/longrunning.h"

namespace zq::agents::queryagent::filter::longrunning {

Result LongRunningFilter::Check(Time, const EventFacts& event, Result result) {
  int64_t ns = event.duration.count();
  // 1 s + 1 ns converts to 1.000000001, which is above a 1.0 threshold.
  double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  if (seconds > threshold_) return result | SAMPLE | IMPORTANT;
  if (ns == 0 || ns == 1000) return result | UNIMPORTANT_BIT;
  return result;
}

}  // namespace zq::agents::queryagent::filter::longrunning

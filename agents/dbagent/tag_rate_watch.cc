#include "agents/dbagent/tag_rate_watch.h"

namespace zq::agents::dbagent {

// Until the detector and the watchdog land, the watch sees no rate.
TagRateWatch::TagRateWatch(const MetricsSettings& settings, BlockTagFn block, queryagent::EventPoster* poster)
    : settings_(settings), block_(std::move(block)), poster_(poster), tagging_(!settings.disableTagging) {}

void TagRateWatch::AddTag(std::string_view, std::string_view, uint32_t) {}
double TagRateWatch::AverageRate() const { return 0; }
bool TagRateWatch::HighRate() const { return false; }
bool TagRateWatch::Primed() const { return false; }
bool TagRateWatch::OnHighRate(const RecordSets::TagMap&) { return false; }

}  // namespace zq::agents::dbagent

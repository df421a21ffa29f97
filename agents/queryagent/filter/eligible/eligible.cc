#include "agents/queryagent/filter/eligible/eligible.h"

namespace zq::agents::queryagent::filter::eligible {

Result EligibleFilter::Check(Time, const Event& event, Result result) {
  std::string_view action = event.Action();
  if ((action != "query" && action != "execute") || event.IsCursorOp()) return result | DROP;
  if (event.TextIsEmpty()) result |= UNIMPORTANT_BIT;
  for (const auto& tag : event.Tags()) {
    if (tag.Name == "zqopts" && tag.Value == "sampleexplain") return result | DROP;
  }
  return result;
}

}  // namespace zq::agents::queryagent::filter::eligible

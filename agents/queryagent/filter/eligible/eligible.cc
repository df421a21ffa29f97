/*
 * Action and cursor checks return at once; the empty-text mark is set before the tag scan.
 */
#include "agents/queryagent/filter/eligible/eligible.h"

namespace zq::agents::queryagent::filter::eligible {

Result EligibleFilter::Check(Time, const EventFacts& event, Result result) {
  std::string_view action = event.action;
  if ((action != "query" && action != "execute") || event.cursorOp) return result | DROP;
  // An empty event carrying the explain tag so keeps this bit beside DROP.
  if (event.textIsEmpty) result |= UNIMPORTANT_BIT;
  for (const auto& tag : *event.tags) {
    if (tag.Name == "zqopts" && tag.Value == "sampleexplain") return result | DROP;
  }
  return result;
}

}  // namespace zq::agents::queryagent::filter::eligible

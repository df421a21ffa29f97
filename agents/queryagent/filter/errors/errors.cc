/*
 * Failure or warnings are checked first, so an empty malformed event that also failed is sampled,
 * not dropped; only the malformed-id branch looks at the text.
 */
#include "agents/queryagent/filter/errors/errors.h"

#include "agents/proto/query/query_id.h"

namespace zq::agents::queryagent::filter::errors {

Result ErrorFilter::Check(Time, const EventFacts& event, Result result) {
  if (event.failed || event.warnings > 0) return result | SAMPLE | IMPORTANT;
  if (event.queryId == proto::query::MalformedQueryID()) {
    if (event.textIsEmpty) return result | DROP;
    return result | SAMPLE | IMPORTANT;
  }
  return result;
}

}  // namespace zq::agents::queryagent::filter::errors

#include "agents/queryagent/filter/errors/errors.h"

#include "agents/proto/query/query_id.h"

namespace zq::agents::queryagent::filter::errors {

Result ErrorFilter::Check(Time, const Event& event, Result result) {
  if (!event.Error().empty() || event.Warnings() > 0) return result | SAMPLE | IMPORTANT;
  if (event.QueryID() == proto::query::MalformedQueryID()) {
    if (event.TextIsEmpty()) return result | DROP;
    return result | SAMPLE | IMPORTANT;
  }
  return result;
}

}  // namespace zq::agents::queryagent::filter::errors

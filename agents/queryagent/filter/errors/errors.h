// ErrorFilter: statements that failed or warned are important samples, and
// so are texts the decoder could not parse ("malformed query"), unless they
// have no text to show.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace zq::agents::queryagent::filter::errors {

class ErrorFilter final : public Filter {
 public:
  Result Check(Time now, const EventFacts& event, Result result) override;
};

}  // namespace zq::agents::queryagent::filter::errors

// DropOrvelleQueriesFilter: the explain statements the service's own
// components send carry the word "sampleexplain"; sampling them would feed
// the service its own traffic.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace zq::agents::queryagent::filter::droporvelle {

class DropOrvelleQueriesFilter final : public Filter {
 public:
  Result Check(Time, const EventFacts& event, Result result) override {
    return event.event->Text().find("sampleexplain") != std::string::npos ? (result | DROP) : result;
  }
};

}  // namespace zq::agents::queryagent::filter::droporvelle

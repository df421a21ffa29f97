// MetricAgentData: a record from the sibling MySQL metrics agent, and the
// decoding of the connection information such a record may carry.
//
// Records are passed by value; the receiver owns its copy.
#pragma once

#include <cstdint>
#include <string>

namespace zq::agents::common {

using MetricAgentDataType = uint8_t;

inline constexpr MetricAgentDataType kMetricAgentServerVariable = 1;
inline constexpr MetricAgentDataType kMetricAgentConninfo = 2;

struct MetricAgentData {
  MetricAgentDataType Type = 0;
  // Type 1: the server variable's name. Type 2: the client endpoint, as the
  // capture layer writes it.
  std::string Name;
  // Type 1: the variable's value. Type 2: "connid\nuser\ndb\nqueryid\nsecs".
  std::string Value;
};

struct DecodedConninfo {
  std::string ConnectionID;
  std::string Endpoint;
  std::string User;
  std::string Database;
  uint64_t QueryID = 0;
  int64_t RunningTime = 0;  // seconds

  bool operator==(const DecodedConninfo&) const = default;
};

// Connection information of a type-2 record; any malformed record gives
// empty texts and zeros, which callers treat as "no hint".
DecodedConninfo DecodeConninfo(const MetricAgentData& d);

}  // namespace zq::agents::common

/*
 * Decodes the five newline-separated fields of a connection-information record into a
 * DecodedConninfo, and gives an all-empty value for anything malformed.
 */
#include "agents/common/metric_agent_data.h"

#include <charconv>
#include <string_view>

namespace zq::agents::common {
namespace {

// True only if the whole non-empty text is one decimal number that fits T. A sign on an unsigned
// type, a blank or a trailing character makes it fail.
template <class T>
bool parseDecimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

DecodedConninfo DecodeConninfo(const MetricAgentData& d) {
  if (d.Type != kMetricAgentConninfo) return {};
  std::string_view fields[5];
  std::string_view rest = d.Value;
  // The first four fields must each end in a newline and the fifth must have none, so
  // "12\nbob\nshop\n1234\n5" gives exactly 12, bob, shop, 1234 and 5.
  for (int i = 0; i < 5; ++i) {
    const size_t nl = rest.find('\n');
    if (i < 4) {
      if (nl == std::string_view::npos) return {};
      fields[i] = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
    } else {
      if (nl != std::string_view::npos) return {};  // more than five fields
      fields[i] = rest;
    }
  }
  if (fields[0].empty()) return {};
  int64_t running = 0;
  uint64_t queryID = 0;
  if (!parseDecimal(fields[4], running) || running < 0) return {};
  if (!parseDecimal(fields[3], queryID)) return {};
  // The endpoint comes from the record's Name, not its Value.
  return {std::string(fields[0]), d.Name, std::string(fields[1]), std::string(fields[2]), queryID,
          running};
}

}  // namespace zq::agents::common

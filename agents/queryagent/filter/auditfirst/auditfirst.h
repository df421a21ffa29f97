// AuditFirst: the first event of each family and user in any hour is an
// audit sample. The key mixes the query id and the user through MD5 so
// that families and users spread over the sketch's cells.
#pragma once

#include <cstdint>
#include <string_view>

#include "agents/queryagent/filter/filter.h"
#include "core/stats/sketch/rows.h"

namespace zq::agents::queryagent::filter::auditfirst {

inline constexpr uint32_t kQuietSeconds = 3600;

class AuditFirst final : public Filter {
 public:
  explicit AuditFirst(int64_t slots) : sketch_(slots) {}
  Result Check(Time now, const EventFacts& event, Result result) override;

 private:
  core::stats::sketch::Rows<uint32_t> sketch_;
};

// The first 8 bytes, big-endian, of MD5(query id as 8 big-endian bytes + user).
uint64_t Key(uint64_t queryId, std::string_view user);

}  // namespace zq::agents::queryagent::filter::auditfirst

// The names under which a query event's database, user, caller and verb are
// counted, as metric-name components.
//
// Contract: pure functions of the event's texts (and the digest-metrics
// switch); safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zq::agents::dbagent {

inline constexpr std::string_view kUnknownDatabase = "unknown_database";
inline constexpr std::string_view kUnknownUser = "unknown_user";

struct DatabaseName {
  std::string tag;     // the "db" tag value: the scrubbed name
  std::string record;  // the "host.dbs." component: with digest-metrics, digit runs as "?"
};

// Empty, or empty once trimmed and scrubbed: "unknown_database".
DatabaseName DatabaseComponent(std::string_view database, bool digestMetrics);
// Trimmed and scrubbed; empty means no user record.
std::string UserComponent(std::string_view user);
// The origin's host part, scrubbed; empty means no caller record.
std::string CallerComponent(std::string_view origin);
// Scrubbed; empty means no verb record.
std::string VerbComponent(std::string_view verb);

// "host.queries.<set>.%016x".
std::string FamilyPrefix(char set, uint64_t queryId);

}  // namespace zq::agents::dbagent

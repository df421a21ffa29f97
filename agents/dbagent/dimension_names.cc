/*
 * Turns a query event's database, user, origin and verb texts into metric-name components by
 * trimming and scrubbing them, gives the database an unknown-name fallback and a record form, and
 * builds the hex family prefix.
 */
#include "agents/dbagent/dimension_names.h"

#include <fmt/format.h>

#include "absl/strings/ascii.h"
#include "agents/common/origin_tag.h"
#include "core/telemetry/scrub.h"

namespace zq::agents::dbagent {

using core::telemetry::ScrubMetricNameComponent;

// Blanks around the name go; this Abseil has its own string_view type.
std::string_view Trim(std::string_view s) {
  absl::string_view t = absl::StripAsciiWhitespace(absl::string_view(s.data(), s.size()));
  return std::string_view(t.data(), t.size());
}

DatabaseName DatabaseComponent(std::string_view database, bool digestMetrics) {
  std::string name;
  if (!database.empty()) name = ScrubMetricNameComponent(Trim(database));
  // A name that is empty or scrubs to nothing becomes kUnknownDatabase, so the tag is never empty.
  if (name.empty()) name = kUnknownDatabase;
  DatabaseName out;
  // The unknown name stays as it is in the record even with digest metrics.
  out.record = digestMetrics && name != kUnknownDatabase ? core::telemetry::DigestNumbers(name) : name;
  out.tag = std::move(name);
  return out;
}

std::string UserComponent(std::string_view user) {
  return ScrubMetricNameComponent(Trim(user));
}

std::string CallerComponent(std::string_view origin) { return common::ScrubOriginTag(origin); }

std::string VerbComponent(std::string_view verb) { return ScrubMetricNameComponent(verb); }

std::string FamilyPrefix(char set, uint64_t queryId) {
  // The id is written as 16 zero-padded lowercase hex digits: set 'a' and id 255 give
  // "host.queries.a.00000000000000ff".
  return fmt::format("host.queries.{}.{:016x}", set, queryId);
}

}  // namespace zq::agents::dbagent

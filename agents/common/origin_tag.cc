/*
 * Reduces a client-origin text to its host, stripped of blanks and matching quotes, and scrubs it
 * into a metric-name component.
 */
#include "agents/common/origin_tag.h"

#include "core/telemetry/scrub.h"

namespace zq::agents::common {

namespace {

// An all-blank text gives an empty view.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool IsQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

}  // namespace

std::string ScrubOriginTag(std::string_view origin) {
  std::string_view s = Trim(origin);
  // Each matching pair is taken off and the inside is trimmed again, so " ' `h:1` ' " ends as
  // "h:1".
  while (s.size() >= 2 && IsQuote(s.front()) && s.front() == s.back()) {
    s = Trim(s.substr(1, s.size() - 2));
  }
  if (s.empty()) return {};
  // Without a closing bracket the text falls through to the cut at the first ':'.
  if (s.front() == '[') {
    size_t close = s.find(']', 1);
    if (close != std::string_view::npos) {
      return core::telemetry::ScrubMetricNameComponent(s.substr(1, close - 1));
    }
  }
  return core::telemetry::ScrubMetricNameComponent(s.substr(0, s.find(':')));
}

}  // namespace zq::agents::common

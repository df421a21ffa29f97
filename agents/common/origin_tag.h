// The client-origin dimension of query metrics as a metric-name component.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zq::agents::common {

// Trims blanks and matching surrounding quotes (", ' or `, repeatedly),
// keeps the address inside "[...]" (IPv6) or else the part before the first
// ':' (host of host:port), and scrubs it into a metric-name component.
// "\"10.0.0.5:51234\"" -> "10_0_0_5", "[fe80::1]:3306" -> "fe80_1".
std::string ScrubOriginTag(std::string_view origin);

// The part of `origin` that ScrubOriginTag's answer depends on, when that
// is less than all of it: the text before the first ':' of a plain
// "host:port" (nothing to trim or unquote, no brackets), so that the many
// connections of one client can share what their origin resolves to.
// Nothing when the answer may depend on the whole text. Origins with the
// same answer here have the same ScrubOriginTag.
// Inline: the query metrics ask for every statement.
inline std::optional<std::string_view> OriginTagHost(std::string_view origin) {
  if (origin.empty()) return std::nullopt;
  // The blanks ScrubOriginTag trims (" \t\n\v\f\r") at either end; the
  // quotes it takes off and the bracket it looks for, at the front.
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const char front = origin.front(), back = origin.back();
  if (blank(front) || blank(back) || front == '"' || front == '\'' || front == '`' || front == '[') {
    return std::nullopt;
  }
  return origin.substr(0, origin.find(':'));
}

}  // namespace zq::agents::common

// Small text helpers over std::string_view for the process scans and
// checks (Debian's Abseil string functions take their own view type).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zq::agents::sys {

// Every piece between separators, empty pieces included ("a,,b" -> 3).
std::vector<std::string_view> Split(std::string_view text, std::string_view sep);
// Blank-separated fields (runs of blanks and tabs count once).
std::vector<std::string_view> Fields(std::string_view text);
std::string_view TrimSpace(std::string_view text);
std::string ToLower(std::string_view text);
bool IsHexDigits(std::string_view text);
bool IsDecimalDigits(std::string_view text);

template <class Range>
std::string Join(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += sep;
    first = false;
    out += p;
  }
  return out;
}

}  // namespace zq::agents::sys

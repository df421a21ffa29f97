// ASCII letter-case helpers of the secret check: key words, names and
// verbs are compared with their letters folded, other bytes as they are.
#pragma once

#include <string_view>

namespace zq::agents::proto::mysql::sensitive {

inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

inline bool StartsNoCase(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t k = 0; k < lowerPrefix.size(); ++k) {
    if (Lower(s[k]) != lowerPrefix[k]) return false;
  }
  return true;
}

// Whether s is the word `lower` in any letter case.
inline bool IsWord(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() && StartsNoCase(s, lower);
}

inline bool EndsNoCase(std::string_view s, std::string_view lowerSuffix) {
  return s.size() >= lowerSuffix.size() && StartsNoCase(s.substr(s.size() - lowerSuffix.size()), lowerSuffix);
}

inline bool ContainsNoCase(std::string_view hay, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (Lower(hay[i]) == needle[0] && StartsNoCase(hay.substr(i), needle)) return true;
  }
  return false;
}

}  // namespace zq::agents::proto::mysql::sensitive

/*
 * String helpers over string_view: splitting on a separator or on runs of whitespace, trimming,
 * ASCII lowercasing, and digit checks. Returned views point into the caller's text, which must
 * outlive them.
 */
#include "agents/sys/text.h"

namespace zq::agents::sys {
namespace {

// Only these six ASCII characters count as whitespace; no locale is consulted.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator returns the whole text as one piece; searching for it would match at every
  // position forever.
  if (sep.empty()) {
    out.push_back(text);
    return out;
  }
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(sep, pos);
    if (at == std::string_view::npos) {
      // The last piece is always added, even when empty: "a," gives "a" and "".
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) i++;
    // The check stops trailing whitespace from adding an empty field.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Empty text passes, because the loop never runs, unlike IsDecimalDigits.
bool IsHexDigits(std::string_view text) {
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool IsDecimalDigits(std::string_view text) {
  // Empty text is not a decimal number.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace zq::agents::sys

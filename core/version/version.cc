/*
 * Turns free version text into a normalised "a.b.c" form and orders versions by a zero-padded
 * form. NewGeneric cuts and checks the text, and Padded re-reads a stored text; both use Split and
 * ParseNumber. Compare compares the padded strings character by character.
 */
#include "core/version/version.h"

#include <fmt/format.h>

#include <vector>

namespace zq::core::version {

namespace {

// Always returns at least one part: "" gives one empty part, "5..7" gives "5", "" and "7", and a
// trailing dot gives an empty last part.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// A decimal number 0..9999, digits only (leading zeros allowed).
std::optional<int> ParseNumber(std::string_view s) {
  // An empty part is rejected, so "5..7" and "5.7." fail.
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked after each digit, so v stays below 100000 and cannot overflow on a long run of
    // digits; leading zeros keep v at 0, so "00009" passes.
    if (v > 9999) return std::nullopt;
  }
  return v;
}

}  // namespace

absl::StatusOr<Version> NewGeneric(std::string_view text) {
  // When no other character is found, end is npos and the whole text is kept; for "v5.7" end is 0,
  // so the cut text is "" and it fails as one empty part.
  size_t end = text.find_first_not_of("0123456789.");
  std::string_view cut = text.substr(0, end);
  std::vector<std::string_view> parts = Split(cut);
  int nums[3] = {0, 0, 0};
  // Parts after the third are never read, so "1.2.3.x", cut to "1.2.3.", succeeds despite its
  // empty fourth part.
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    std::optional<int> v = ParseNumber(parts[i]);
    if (!v) return absl::InvalidArgumentError("invalid version string '" + std::string(cut) + "'");
    nums[i] = *v;
  }
  // The text is rebuilt from the parsed numbers, so leading zeros drop ("0009" -> 9) and missing
  // parts become 0.
  return Version(fmt::format("{}.{}.{}", nums[0], nums[1], nums[2]));
}

std::string Version::Padded(std::optional<int> width) const {
  // A width of zero or below falls back to 4.
  const int w = width.value_or(4) < 1 ? 4 : width.value_or(4);
  int nums[3] = {0, 0, 0};
  std::vector<std::string_view> parts = Split(text_);
  if (parts.size() == 3) {
    for (size_t i = 0; i < 3; ++i) {
      std::optional<int> v = ParseNumber(parts[i]);
      // Breaking leaves this part and the later ones at 0.
      if (!v) break;
      nums[i] = *v;
    }
  }
  // The width is a nested argument; a number wider than w is not cut, so 1234 at width 2 stays
  // "1234".
  return fmt::format("{:0{}d}.{:0{}d}.{:0{}d}", nums[0], w, nums[1], w, nums[2], w);
}

int Compare(const Version& a, const Version& b) {
  // At the default width, every number up to 9999 pads to four digits, so string order equals
  // numeric order: "0005.0007.0009" < "0005.0007.0010".
  int c = a.Padded().compare(b.Padded());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace zq::core::version

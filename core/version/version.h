// Version texts of three dot-separated numbers, and their order.
//
// Versions compare by their zero-padded form, so 5.7.9 < 5.7.10.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace zq::core::version {

class Version {
 public:
  Version() = default;
  explicit Version(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  bool operator==(const Version&) const = default;

  // Each of the three numbers zero-padded to `width` digits (none or below
  // 1: 4), joined by '.': "0005.0007.0030". A text not of three numbers
  // 0..9999 gives the numbers before its first bad part and 0 for the rest;
  // a text without exactly three parts gives all zeros.
  std::string Padded(std::optional<int> width = std::nullopt) const;

 private:
  std::string text_;
};

// The version at the start of `text`: it is cut before the first character
// that is neither a digit nor '.', and its first three parts (missing ones
// count 0) must be numbers 0..9999; "5.7.30-log" -> 5.7.30, "8.0" -> 8.0.0.
// Error: "invalid version string '<cut text>'".
absl::StatusOr<Version> NewGeneric(std::string_view text);

// -1, 0 or 1 as the padded forms of a and b compare.
int Compare(const Version& a, const Version& b);

}  // namespace zq::core::version

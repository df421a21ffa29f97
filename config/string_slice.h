// StringSlice: a list option written as comma-separated texts.
//
// Set replaces the list with the text's fields: empty fields are dropped
// (",," gives no element) and nothing is trimmed (blanks belong to the
// element). No field left: the list is empty and the error is "empty list".
// String joins the elements with ",".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace zq::config {

class StringSlice {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}

  absl::Status Set(std::string_view text);
  std::string String() const;

  const std::vector<std::string>& Items() const { return items_; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }

 private:
  std::vector<std::string> items_;
};

}  // namespace zq::config

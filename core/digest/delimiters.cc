/*
 * Parses the tag-delimiters option and caches its separator and split characters for GetSeparator
 * and GetSplit; derive runs only after a Set that accepted the text.
 */
#include "core/digest/delimiters.h"

namespace zq::core::digest {

std::optional<std::string> DelimitersType::Set(std::string_view text) {
  if (text.size() == 1) {
    value_ = std::string(text) + " ";
  } else if (text.size() == 2 || text.size() == 4) {
    value_ = std::string(text);
  } else {
    return std::string("invalid number of delimiters");
  }
  derive();
  return std::nullopt;
}

// A character repeated in a four-character value is kept once: "=;:," gives separator "=:" and
// split ";,", while "==;;" gives "=" and ";".
void DelimitersType::derive() {
  sep_[0] = value_[0];
  split_[0] = value_[1];
  sepLen_ = splitLen_ = 1;
  if (value_.size() == 4) {
    if (value_[0] != value_[2]) {
      sep_[1] = value_[2];
      sepLen_ = 2;
    }
    if (value_[1] != value_[3]) {
      split_[1] = value_[3];
      splitLen_ = 2;
    }
  }
}

}  // namespace zq::core::digest

// DelimitersType: the tag-delimiters option value. Two or four characters:
// characters 0 and 2 separate a name from its value, characters 1 and 3
// split one tag from the next. A single character gets a blank appended.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zq::core::digest {

class DelimitersType {
 public:
  DelimitersType() = default;  // "= "

  // Returns "invalid number of delimiters" and keeps the old value unless
  // the text has one, two or four characters.
  std::optional<std::string> Set(std::string_view text);
  const std::string& String() const { return value_; }

  // One or two separator characters, one or two split characters.
  std::string_view GetSeparator() const { return {sep_, sepLen_}; }
  std::string_view GetSplit() const { return {split_, splitLen_}; }

 private:
  std::string value_ = "= ";
  char sep_[2] = {'=', 0};
  char split_[2] = {' ', 0};
  size_t sepLen_ = 1;
  size_t splitLen_ = 1;
  void derive();
};

}  // namespace zq::core::digest

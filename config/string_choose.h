// StringChoose: an option that takes one of a fixed set of names, each
// naming an integer (a digest flag value, a mode number).
//
// Set chooses a name of the map, else returns "value not allowed" and keeps
// the earlier choice. A default that is not one of the names is a
// programming fault (process::Fault) with the text
// "Invalid StringChoose map default option [<default>]".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"

namespace zq::config {

class StringChoose {
 public:
  using Map = std::map<std::string, uint64_t, std::less<>>;

  StringChoose() = default;

  absl::Status Set(std::string_view text);
  const std::string& String() const { return chosen_; }
  // The chosen name's integer.
  uint64_t Int() const;
  bool Is(std::string_view name) const { return chosen_ == name; }
  const Map& Names() const { return map_; }

 private:
  friend StringChoose NewStringChoose(std::string def, std::initializer_list<std::string> others);
  friend StringChoose NewStringChooseMap(std::string def, Map names);
  Map map_;
  std::string chosen_;
};

// The default and every other name map to 0; the default is chosen.
StringChoose NewStringChoose(std::string def, std::initializer_list<std::string> others);
// The map as given; the default must be one of its names.
StringChoose NewStringChooseMap(std::string def, StringChoose::Map names);

}  // namespace zq::config

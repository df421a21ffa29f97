// Tag: one name/value pair harvested from a query comment. Both texts are
// own copies; they never point into the query buffer.
#pragma once

#include <string>

namespace zq::core::digest {

struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

}  // namespace zq::core::digest

// The query-comment tag carried by query events.
#pragma once

#include <string>

namespace zq::agents::proto::query {

// Stand-in until the digester's tag type is merged in; then this becomes an
// alias of it.
struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

}  // namespace zq::agents::proto::query

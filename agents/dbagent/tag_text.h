// TagText: the name or value of a query tag on its way from the query
// metrics task to the tag upload. Every counted statement brings several
// tags, nearly always with texts already seen: a tag carries a view of a
// text kept for the life of the process (the key literals and the interned
// dimension names) instead of a copy, and copies only a text the interned
// table had no room for or that came from elsewhere.
//
// Contract: Lasting(s) needs `s` to outlive every tag (static storage or
// Intern's answer). Intern keeps each distinct text once, up to
// kInternedTextBytes of texts in all; past that it keeps nothing more and the
// text is copied into the tag. Intern is thread-safe; a TagText is a value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace zq::agents::dbagent {

class TagText {
 public:
  TagText() = default;
  TagText(std::string s) : own_(std::move(s)), owned_(true) {}  // NOLINT: a tag from a plain string
  TagText(const char* s) : TagText(std::string(s)) {}           // NOLINT

  static TagText Lasting(std::string_view s) {
    TagText t;
    t.view_ = s;
    return t;
  }
  // The text interned when there is room, else a copy.
  static TagText Intern(std::string_view s);

  std::string_view view() const { return owned_ ? std::string_view(own_) : view_; }
  // A view of text that outlives every tag (not a copy of its own).
  bool lasting() const { return !owned_; }
  bool operator==(const TagText& o) const { return view() == o.view(); }

 private:
  std::string_view view_;
  std::string own_;
  bool owned_ = false;
};

// Texts of dimension names are scrubbed metric-name components, usually a
// few dozen distinct ones; the bound only holds off unbounded growth when
// names keep changing (clients from ever new addresses).
inline constexpr size_t kInternedTextBytes = 1 << 20;

}  // namespace zq::agents::dbagent

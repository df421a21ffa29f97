// TagText: the name or value of a query tag on its way from the query
// metrics task to the tag upload. Every counted statement brings several
// tags, nearly always with texts already seen: a tag carries a view of a
// text kept for the life of the process (the key literals and the interned
// names) instead of a copy. A text the interned table had no room for, or
// one from elsewhere, is held once and shared by the tags that carry it.
//
// Contract: Lasting(s) needs `s` to outlive every tag (static storage or
// Intern's answer). Intern keeps each distinct text once, up to
// kInternedTextBytes of texts in all; past that it keeps nothing more and the
// text is held instead. Intern is thread-safe; a TagText is a value.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zq::agents::dbagent {

class TagText {
 public:
  TagText() = default;
  // A text of its own, shared by the copies of the tag.
  TagText(std::string s)  // NOLINT: a tag from a plain string
      : hold_(std::make_shared<const std::string>(std::move(s))), view_(*hold_) {}
  TagText(const char* s) : TagText(std::string(s)) {}  // NOLINT

  static TagText Lasting(std::string_view s) {
    TagText t;
    t.view_ = s;
    return t;
  }
  // The text interned when there is room, else a text of its own.
  static TagText Intern(std::string_view s);

  std::string_view view() const { return view_; }
  // A view of text that outlives every tag: its address names its content.
  bool lasting() const { return hold_ == nullptr; }
  bool operator==(const TagText& o) const { return view_ == o.view_; }

 private:
  // Null for a lasting text: a copy of the tag is then a copy of the view.
  std::shared_ptr<const std::string> hold_;
  std::string_view view_;
};

// The interned texts are scrubbed metric-name components (database, user
// and caller names, comment tag names and values), usually a few dozen
// distinct ones; the bound only holds off unbounded growth when they keep
// changing (clients from ever new addresses, comment values that vary).
inline constexpr size_t kInternedTextBytes = 1 << 20;

}  // namespace zq::agents::dbagent

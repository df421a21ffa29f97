/*
 * Parsing and text forms for the two name-list options. StringSlice splits comma-separated text
 * into elements and joins them back with commas. StringChoose accepts only names already in its
 * map, and the two factory functions fill that map and set the first choice.
 */
#include "config/string_choose.h"
#include "config/string_slice.h"
#include "process/fault.h"

namespace zq::config {

absl::Status StringSlice::Set(std::string_view text) {
  items_.clear();
  size_t start = 0;
  // The loop runs while start is at most the size, so a trailing comma gives one more pass that
  // adds nothing: "a," yields ["a"], then start becomes 3 and the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) items_.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (items_.empty()) return absl::InvalidArgumentError("empty list");
  return absl::OkStatus();
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ",";
    out += items_[i];
  }
  return out;
}

absl::Status StringChoose::Set(std::string_view text) {
  if (map_.find(text) == map_.end()) return absl::InvalidArgumentError("value not allowed");
  chosen_.assign(text);
  return absl::OkStatus();
}

uint64_t StringChoose::Int() const {
  auto it = map_.find(chosen_);
  // A name missing from the map gives 0, as for a default-constructed StringChoose, whose map is
  // empty.
  return it == map_.end() ? 0 : it->second;
}

StringChoose NewStringChoose(std::string def, std::initializer_list<std::string> others) {
  StringChoose c;
  // The default and others all map to 0, and a name repeated among them collapses into one key.
  c.map_[def] = 0;
  for (const auto& n : others) c.map_[n] = 0;
  c.chosen_ = std::move(def);
  return c;
}

StringChoose NewStringChooseMap(std::string def, StringChoose::Map names) {
  if (names.find(def) == names.end()) {
    throw process::Fault("Invalid StringChoose map default option [" + def + "]");
  }
  StringChoose c;
  c.map_ = std::move(names);
  c.chosen_ = std::move(def);
  return c;
}

}  // namespace zq::config

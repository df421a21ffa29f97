/*
 * Holds a connection's prepared names in a fixed array, oldest first, matched without regard to
 * case. Add first removes a matching name, so a repeat becomes the newest, not a duplicate.
 */
#include "agents/proto/mysql/sensitive/prepared_names.h"

#include <algorithm>

#include "agents/proto/mysql/sensitive/text_case.h"

namespace zq::agents::proto::mysql::sensitive {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Equal length is checked first, so names are compared byte by byte after Lower.
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool PreparedNames::Contains(std::string_view name) const {
  for (size_t i = 0; i < size_; ++i) {
    if (SameName(names_[i], name)) return true;
  }
  return false;
}

void PreparedNames::Remove(std::string_view name) {
  for (size_t i = 0; i < size_; ++i) {
    if (!SameName(names_[i], name)) continue;
    // Keep the order (oldest first); the slot's string moves to the end.
    std::rotate(names_.begin() + long(i), names_.begin() + long(i) + 1, names_.begin() + long(size_));
    --size_;
    return;
  }
}

void PreparedNames::Add(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return;
  Remove(name);
  // When full, rotating left moves the oldest string to the last slot, where assign reuses its
  // buffer.
  if (size_ == kCapacity) {
    std::rotate(names_.begin(), names_.begin() + 1, names_.end());
    --size_;
  }
  names_[size_++].assign(name);
}

}  // namespace zq::agents::proto::mysql::sensitive

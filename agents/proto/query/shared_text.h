// An immutable text shared by reference count.
//
// Contract: once made, the bytes never change, so a SharedText may be
// copied to any number of events and read from any thread. Copying costs
// one reference-count increment, never a copy of the bytes: identity texts
// (user, database, origin) and statement texts travel this way from the
// connection state into every event that names them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zq::agents::proto::query {

class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string s) {
    if (!s.empty()) p_ = std::make_shared<const std::string>(std::move(s));
  }
  // Shares bytes someone already keeps by reference count (an empty text
  // when they are empty).
  explicit SharedText(std::shared_ptr<const std::string> p) : p_(std::move(p)) {
    if (p_ && p_->empty()) p_.reset();
  }

  const std::string& str() const { return p_ ? *p_ : Empty(); }
  std::string_view view() const { return str(); }
  bool empty() const { return !p_ || p_->empty(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  // The bytes by reference count, for code below this library (null when
  // the text is empty).
  const std::shared_ptr<const std::string>& Shared() const { return p_; }
  // True when both refer to the same bytes (no copy was made between them).
  bool SameBytes(const SharedText& o) const { return p_ == o.p_; }

  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }

 private:
  static const std::string& Empty() {
    static const std::string e;
    return e;
  }
  std::shared_ptr<const std::string> p_;
};

}  // namespace zq::agents::proto::query

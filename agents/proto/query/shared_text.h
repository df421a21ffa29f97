// An immutable text shared by reference count.
//
// Contract: once made, the bytes never change, so a SharedText may be
// copied to any number of events and read from any thread. Copying costs
// one reference-count increment, never a copy of the bytes: identity texts
// (user, database, origin) and statement texts travel this way from the
// connection state into every event that names them. A lasting text
// (Lasting) refers to bytes that are never freed and has no count at all:
// copying it is copying a pointer.
#pragma once

#include <cstdint>
#include <cstring>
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
  // REQUIRES: `s` is never destroyed (a string made once for the whole
  // process and never freed).
  static SharedText Lasting(const std::string& s) {
    // An aliasing pointer without an owner: no count to change.
    return SharedText(std::shared_ptr<const std::string>(std::shared_ptr<const std::string>(), &s));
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

  // Whether the bytes are those of `s`. Texts of up to sixteen bytes (the
  // usual user, database and origin) are compared in two loads each,
  // without a call.
  [[gnu::always_inline]] bool Holds(const std::string& s) const {
    const size_t n = s.size();
    if (!p_) return n == 0;
    if (p_->size() != n) return false;
    const char *a = p_->data(), *b = s.data();
    if (n > 16) return std::memcmp(a, b, n) == 0;
    if (n >= 8) return load<uint64_t>(a) == load<uint64_t>(b) && load<uint64_t>(a + n - 8) == load<uint64_t>(b + n - 8);
    if (n >= 4) return load<uint32_t>(a) == load<uint32_t>(b) && load<uint32_t>(a + n - 4) == load<uint32_t>(b + n - 4);
    return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
  }

  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }

 private:
  static const std::string& Empty() {
    static const std::string e;
    return e;
  }
  template <class U>
  static U load(const char* p) {
    U v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  std::shared_ptr<const std::string> p_;
};

}  // namespace zq::agents::proto::query

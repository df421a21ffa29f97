// The SQL-level prepared statements (PREPARE name FROM ...) of one
// connection that are known to carry no secret, so that EXECUTE name
// USING 'value' may show its values.
//
// Contract:
// - Holds at most kCapacity names, compared without regard to letter case;
//   adding one more forgets the oldest. A name not held is unknown: its
//   statement may be one that was withheld, one prepared from a variable,
//   before the capture began or inside a procedure, so its executes are
//   withheld. Forgetting a name therefore only ever withholds more.
// - Belongs to one connection's decoder state; no locking. Slots keep their
//   capacity, so a connection that prepares names again and again does not
//   allocate for each.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zq::agents::proto::mysql::sensitive {

class PreparedNames {
 public:
  static constexpr size_t kCapacity = 16;
  // Longer names are never held (the server's limit is 64 characters).
  static constexpr size_t kMaxName = 256;

  bool Contains(std::string_view name) const;
  void Add(std::string_view name);
  void Remove(std::string_view name);
  void Clear() { size_ = 0; }
  size_t size() const { return size_; }

 private:
  // The oldest first.
  std::array<std::string, kCapacity> names_;
  size_t size_ = 0;
};

}  // namespace zq::agents::proto::mysql::sensitive

// The parameter types of a prepared statement: two bytes per parameter
// (MySQL field type, flag byte with 0x80 = unsigned).
//
// Contract: a ParamTypes is a read-only view into a buffer it shares with
// whoever else holds it (typically the payload copy of the execute that
// last sent the types, also held by that execute's renderer). The bytes
// are never changed; a statement that learns new types gets a new view.
// Copies are cheap (one reference-count increment) and may be read from
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zq::agents::proto::mysql::statement {

using SharedBuffer = std::shared_ptr<const std::vector<uint8_t>>;

class ParamTypes {
 public:
  ParamTypes() = default;
  // REQUIRES: offset + length <= buffer->size().
  ParamTypes(SharedBuffer buffer, uint32_t offset, uint32_t length)
      : buf_(std::move(buffer)), off_(offset), len_(length) {}

  std::span<const uint8_t> bytes() const {
    if (!buf_) return {};
    return std::span<const uint8_t>(buf_->data() + off_, len_);
  }
  uint32_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // The buffer the view lives in (tests check the sharing).
  const SharedBuffer& buffer() const { return buf_; }

 private:
  SharedBuffer buf_;
  uint32_t off_ = 0;
  uint32_t len_ = 0;
};

}  // namespace zq::agents::proto::mysql::statement

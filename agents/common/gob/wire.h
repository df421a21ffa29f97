// The primitive encodings of the self-describing record stream shared with
// the sibling metrics agent (the peer speaks Go's encoding/gob, so every
// byte here must match what that package writes and reads).
//
// - Unsigned integer: below 128 one byte; otherwise the big-endian bytes
//   without leading zeros (1 to 8), after one byte holding their negated
//   count (0xFF for one byte ... 0xF8 for eight).
// - Signed integer i: the unsigned 2i when i >= 0, else 2(-i-1)+1.
// - Float: the IEEE 754 bit pattern with its bytes reversed, as unsigned.
// - Text and byte string: unsigned length, then the bytes.
//
// Writer: appends to a caller-owned buffer, never fails. Cursor: reads from
// a view with every length checked against what is left; a failure leaves
// the cursor unusable and is reported as false (the caller turns it into
// its own error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zq::agents::common::gob {

void AppendUint(std::string& out, uint64_t v);
void AppendInt(std::string& out, int64_t v);
void AppendFloat(std::string& out, double v);
void AppendBytes(std::string& out, std::string_view b);

uint64_t FloatBits(double v);
double FloatFromBits(uint64_t reversed);
int64_t IntFromUint(uint64_t u);

class Cursor {
 public:
  explicit Cursor(std::string_view in) : in_(in) {}

  bool ReadUint(uint64_t& v);
  bool ReadInt(int64_t& v);
  // A length-prefixed byte run, viewed in place (valid while the input is).
  bool ReadBytes(std::string_view& b);
  bool Skip(size_t n);

  size_t left() const { return in_.size() - pos_; }
  bool done() const { return pos_ == in_.size(); }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace zq::agents::common::gob

/*
 * Implements the primitive encodings and a bounds-checked reader for them. Values below 128 take
 * one byte; larger ones take a negated byte count and then big-endian bytes. Signed values are
 * folded into unsigned, floats are sent as byte-reversed bit patterns, and byte strings carry a
 * length prefix. Cursor reads these back from a view, checking every length against the bytes
 * left.
 */
#include "agents/common/gob/wire.h"

#include <bit>
#include <cstring>

namespace zq::agents::common::gob {

void AppendUint(std::string& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return;
  }
  char bytes[8];
  int n = 0;
  // n counts the significant bytes: 256 gives n = 2 and is written FE 01 00.
  for (uint64_t x = v; x != 0; x >>= 8) ++n;
  for (int i = 0; i < n; ++i) bytes[i] = static_cast<char>(v >> (8 * (n - 1 - i)));
  out.push_back(static_cast<char>(-n));
  out.append(bytes, static_cast<size_t>(n));
}

void AppendInt(std::string& out, int64_t v) {
  // For example, -1 complements to 0 and becomes 1, and 65 doubles to 130, written FF 82.
  const uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  AppendUint(out, u);
}

// Reversing moves the exponent byte to the low end, so floats with short mantissas become small
// numbers: 0.5 is written FE E0 3F rather than as eight bytes.
uint64_t FloatBits(double v) { return __builtin_bswap64(std::bit_cast<uint64_t>(v)); }

double FloatFromBits(uint64_t reversed) { return std::bit_cast<double>(__builtin_bswap64(reversed)); }

int64_t IntFromUint(uint64_t u) {
  // A low bit of 1 marks a negative value, whose other bits are complemented back.
  return (u & 1) != 0 ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
}

void AppendFloat(std::string& out, double v) { AppendUint(out, FloatBits(v)); }

void AppendBytes(std::string& out, std::string_view b) {
  AppendUint(out, b.size());
  out.append(b);
}

bool Cursor::ReadUint(uint64_t& v) {
  if (pos_ >= in_.size()) return false;
  const uint8_t b = static_cast<uint8_t>(in_[pos_++]);
  if (b < 0x80) {
    v = b;
    return true;
  }
  const int n = -static_cast<int8_t>(b);
  if (n < 1 || n > 8 || static_cast<size_t>(n) > left()) return false;
  uint64_t x = 0;
  for (int i = 0; i < n; ++i) x = (x << 8) | static_cast<uint8_t>(in_[pos_++]);
  v = x;
  return true;
}

bool Cursor::ReadInt(int64_t& v) {
  uint64_t u = 0;
  if (!ReadUint(u)) return false;
  v = IntFromUint(u);
  return true;
}

bool Cursor::ReadBytes(std::string_view& b) {
  uint64_t n = 0;
  // The length is compared as 64-bit against left() before substr, so a huge value cannot wrap
  // pos_.
  if (!ReadUint(n) || n > left()) return false;
  b = in_.substr(pos_, n);
  pos_ += n;
  return true;
}

bool Cursor::Skip(size_t n) {
  if (n > left()) return false;
  pos_ += n;
  return true;
}

}  // namespace zq::agents::common::gob

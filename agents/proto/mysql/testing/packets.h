// Test support: MySQL packets and their fields built byte by byte.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace zq::agents::proto::mysql::testing {

using Buf = std::vector<uint8_t>;

// A MySQL packet: 3-byte length, sequence id, payload.
inline Buf Pkt(const Buf& payload, uint8_t seq = 0) {
  Buf p;
  p.reserve(4 + payload.size());
  for (int i = 0; i < 3; ++i) p.push_back(uint8_t(payload.size() >> (8 * i)));
  p.push_back(seq);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

inline Buf Cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Buf Text(std::string_view s) { return Buf(s.begin(), s.end()); }

// A zero-terminated text.
inline Buf Z(std::string_view s) {
  // Room for the zero made first: gcc 12 at -O3 otherwise takes the
  // push_back for a write past the copy's exact-size storage.
  Buf b;
  b.reserve(s.size() + 1);
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
  return b;
}

// v as n little-endian bytes.
inline Buf Le(uint64_t v, int n) {
  Buf b;
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

}  // namespace zq::agents::proto::mysql::testing

// One statement and its answer as MySQL packets, for tests of what a
// capture makes of a conversation that then goes quiet.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zq::agents::proto::mysql::testing {

// COM_QUERY with `text`, sequence 0.
inline std::vector<uint8_t> ComQuery(std::string_view text) {
  const size_t n = text.size() + 1;
  // Sized once and filled in place: growing a five-byte vector by the text
  // draws false out-of-bounds alarms from g++ 12 at -O2.
  std::vector<uint8_t> b(4 + n);
  b[0] = uint8_t(n);
  b[1] = uint8_t(n >> 8);
  b[2] = uint8_t(n >> 16);
  b[4] = 0x03;
  std::copy(text.begin(), text.end(), b.begin() + 5);
  return b;
}

// The server's OK packet answering it (sequence 1, autocommit status).
inline std::vector<uint8_t> OkAnswer() { return {7, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}; }

}  // namespace zq::agents::proto::mysql::testing

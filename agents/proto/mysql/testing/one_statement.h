// One statement and its answer as MySQL packets, for tests of what a
// capture makes of a conversation that then goes quiet.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zq::agents::proto::mysql::testing {

// COM_QUERY with `text`, sequence 0.
inline std::vector<uint8_t> ComQuery(std::string_view text) {
  const size_t n = text.size() + 1;
  std::vector<uint8_t> b{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), 0, 0x03};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// The server's OK packet answering it (sequence 1, autocommit status).
inline std::vector<uint8_t> OkAnswer() { return {7, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}; }

}  // namespace zq::agents::proto::mysql::testing

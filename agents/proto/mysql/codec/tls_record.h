// Recognising a TLS record header (content type, version, length).
#pragma once

#include <cstdint>
#include <optional>

#include "agents/proto/mysql/codec/wire.h"

namespace zq::agents::proto::mysql {

inline constexpr size_t kTlsHeaderLen = 5;

// The record length announced by a 5-byte TLS record header: content type
// 20..24 (change cipher spec .. heartbeat), major version 3, minor at most
// 3 and a length above 0. nullopt when the bytes are no such header.
inline std::optional<uint16_t> TlsRecordLen(const uint8_t* h) {
  if (h[0] < 20 || h[0] > 24 || h[1] != 3 || h[2] > 3) return std::nullopt;
  uint16_t len = uint16_t((h[3] << 8) | h[4]);
  if (len == 0) return std::nullopt;
  return len;
}

}  // namespace zq::agents::proto::mysql

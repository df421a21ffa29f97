/*
 * Renders a capability bitmask as text, one entry per bit position from bit 0 up, with names
 * looked up by bit index in a fixed table.
 */
#include "agents/proto/mysql/codec/capabilities.h"

#include <array>
#include <string_view>

namespace zq::agents::proto::mysql {

namespace {

// Index i names bit i; "?" marks positions 25 to 29, which have no name here.
constexpr std::array<std::string_view, 32> kNames = {
    "LONG_PASSWORD", "FOUND_ROWS", "LONG_FLAG", "CONNECT_WITH_DB",
    "NO_SCHEMA", "COMPRESS", "ODBC", "LOCAL_FILES",
    "IGNORE_SPACE", "PROTOCOL_41", "INTERACTIVE", "SSL",
    "IGNORE_SIGPIPE", "TRANSACTIONS", "RESERVED", "SECURE_CONNECTION",
    "MULTI_STATEMENTS", "MULTI_RESULTS", "PS_MULTI_RESULTS", "PLUGIN_AUTH",
    "CONNECT_ATTRS", "PLUGIN_AUTH_LENENC_CLIENT_DATA", "CAN_HANDLE_EXPIRED_PASSWORDS", "SESSION_TRACK",
    "DEPRECATE_EOF", "?", "?", "?",
    "?", "?", "SSL_VERIFY_SERVER_CERT", "REMEMBER_OPTIONS",
};

}  // namespace

std::string CapabilityNames(MySQLCapabilityFlags flags) {
  // A value below 0x10000 fits the two-byte pre-4.1 field, so only 16 bits are listed; e.g. 0x0201
  // yields 16 entries.
  const int bits = flags < 0x10000 ? 16 : 32;
  std::string out;
  for (int i = 0; i < bits; ++i) {
    // One blank between entries, none before the first.
    if (i) out += ' ';
    out += (flags >> i) & 1 ? kNames[i] : std::string_view("x");
  }
  return out;
}

}  // namespace zq::agents::proto::mysql

// Client/server capability bits and their names for log and error texts.
#pragma once

#include <cstdint>
#include <string>

namespace zq::agents::proto::mysql {

using MySQLCapabilityFlags = uint32_t;

inline constexpr MySQLCapabilityFlags kCapLongPassword = 1u << 0;
inline constexpr MySQLCapabilityFlags kCapConnectWithDb = 1u << 3;
inline constexpr MySQLCapabilityFlags kCapCompress = 1u << 5;
inline constexpr MySQLCapabilityFlags kCapLocalFiles = 1u << 7;
inline constexpr MySQLCapabilityFlags kCapProtocol41 = 1u << 9;
inline constexpr MySQLCapabilityFlags kCapSsl = 1u << 11;
inline constexpr MySQLCapabilityFlags kCapTransactions = 1u << 13;
inline constexpr MySQLCapabilityFlags kCapReserved = 1u << 14;
inline constexpr MySQLCapabilityFlags kCapSecureConnection = 1u << 15;
inline constexpr MySQLCapabilityFlags kCapMultiStatements = 1u << 16;
inline constexpr MySQLCapabilityFlags kCapMultiResults = 1u << 17;
inline constexpr MySQLCapabilityFlags kCapPluginAuth = 1u << 19;
inline constexpr MySQLCapabilityFlags kCapConnectAttrs = 1u << 20;
inline constexpr MySQLCapabilityFlags kCapPluginAuthLenencData = 1u << 21;
inline constexpr MySQLCapabilityFlags kCapDeprecateEof = 1u << 24;
// A login older than protocol 4.1 sends two bytes of capabilities; the
// two read behind them in a 4-byte load belong to the next field.
inline constexpr MySQLCapabilityFlags kCapPre41Mask = 0xFFFF;

// The names of the set bits and "x" for each clear bit, blank-separated;
// bits 0-15 when the value is below 0x10000, all 32 otherwise. Meant for
// DEBUG-level texts only: it allocates.
std::string CapabilityNames(MySQLCapabilityFlags flags);

}  // namespace zq::agents::proto::mysql

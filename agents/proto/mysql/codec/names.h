// The user and database names a login or a hint may carry.
#pragma once

#include <cstddef>
#include <string_view>

namespace zq::agents::proto::mysql {

// Longest user name, in bytes as a login sends it.
inline constexpr size_t kMaxUserLen = 32;

// A user name: 1 to 32 characters (UTF-8), each from 32 to 0xFFFB.
bool ValidUserName(std::string_view s);

// The database-name test: 1 to 64 bytes of UTF-8, no control characters,
// no ".", "/" or "\\", no character from 0x7F to 0xC1FF or above 0xFFFB,
// and not ending in a blank.
bool ValidDatabaseName(std::string_view name);

}  // namespace zq::agents::proto::mysql

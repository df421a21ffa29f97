// Log levels: a signed integer, 0 (DISABLED) to 7 (SOURCE). A line is
// written when the process level is at least the line's level. SOURCE is
// never stored as the process level: it means DEBUG plus the source
// location of every line.
#pragma once

#include <string_view>

namespace zq::log {

using LogLevel = int;

inline constexpr LogLevel kDisabled = 0;
inline constexpr LogLevel kFatal = 1;
inline constexpr LogLevel kError = 2;
inline constexpr LogLevel kWarn = 3;
inline constexpr LogLevel kInfo = 4;
inline constexpr LogLevel kVerbose = 5;
inline constexpr LogLevel kDebug = 6;
inline constexpr LogLevel kSource = 7;

// The level's name as it appears in a line tag ("DISABLED" ... "SOURCE").
// REQUIRES: 0 <= level <= 7; any other value is a programming fault
// (throws process::Fault).
std::string_view String(LogLevel level);

}  // namespace zq::log

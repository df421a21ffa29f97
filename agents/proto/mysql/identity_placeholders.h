// Placeholders for a part of a connection's identity the capture cannot
// tell. They name the events' database and user, and the statement checks
// read them too, so they live below the session.
#pragma once

#include <string_view>

namespace zq::agents::proto::mysql {

inline constexpr std::string_view kNullDatabase = "null_database";
inline constexpr std::string_view kUnknownDatabase = "unknown_database";
inline constexpr std::string_view kUnknownUser = "unknown_user";

}  // namespace zq::agents::proto::mysql

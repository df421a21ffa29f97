// Task status texts of the check-in, and the stored form of "Exited".
#pragma once

#include <string>
#include <string_view>

namespace zq::agents::checkin {

inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// The status a task table keeps for `status` given the task's previous
// stored status ("" when the task has no record yet). Only "Exited" is
// rewritten: a task that ended after doing well is "ExitedOK", after a
// warning "ExitedWarn", after an error (or anything unknown) plain
// "Exited", so the last check-in still tells how the task was doing.
std::string StoredStatus(std::string_view previous, std::string_view status);

}  // namespace zq::agents::checkin

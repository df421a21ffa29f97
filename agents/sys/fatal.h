// Fatal exits with a chosen status, and the main task's last-resort fault
// catcher.
//
// Every path here first starts a guard task that ends the process with the
// same status after kFatalGuard (5 seconds), and only then writes: a log
// target that blocks (a full pipe, a hung syslog) cannot keep the process
// alive.
// The line is "[FATAL] pid[PID] text" through the process line writer,
// written unless the log level is 0 (DISABLED); the process then ends with
// the status either way.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>


namespace zq::agents::sys {

inline constexpr int kFaultStatus = 125;
inline constexpr std::chrono::milliseconds kFatalGuard{5000};

// Writes the fatal line (unless the level is DISABLED).
void LogFatal(std::string_view text);

// Guard, line, exit. Never returns. A guard other than kFatalGuard is for
// tests that show a blocked write cannot hold the process.
[[noreturn]] void FatalExit(int status, std::string_view text, std::chrono::milliseconds guard = kFatalGuard);

// Values separated by blanks, as one line.
template <class... Args>
[[noreturn]] void Fatalln(int status, const Args&... values) {
  std::string text;
  ((text += (text.empty() ? "" : " "), text += fmt::format("{}", values)), ...);
  FatalExit(status, text + "\n");
}

template <class... Args>
[[noreturn]] void Fatalf(int status, fmt::format_string<Args...> format, Args&&... args) {
  FatalExit(status, fmt::format(format, std::forward<Args>(args)...));
}

// Runs the main task's outermost routine. A fault (any exception) that
// escapes it ends the process with status 125 after the line
// "PANIC: <fault> <stack>". Returns normally when body does.
void CatchFault(const std::function<void()>& body);

}  // namespace zq::agents::sys

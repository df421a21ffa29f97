// Logger: the plain line logger the senders write their traffic lines to.
//
// The agent hands them the raw process line writer (RawProcessLogger): each
// line gets the date and time but no level name or process id, and is
// written whatever the log level. Fatal writes its line and ends the process
// with status 1. Tests substitute a recording logger (whose Fatal may throw,
// but must not return).
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace zq::core::aggregator {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Print(std::string_view line) = 0;
  [[noreturn]] virtual void Fatal(std::string_view line) = 0;

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

  // The values' texts joined by single blanks.
  template <class... Values>
  [[noreturn]] void Fatalln(const Values&... values) {
    std::string line;
    ((line.append(line.empty() ? "" : " "), fmt::format_to(std::back_inserter(line), "{}", values)),
     ...);
    Fatal(line);
    __builtin_unreachable();  // Fatal does not return
  }
};

// The process line writer, raw.
Logger& RawProcessLogger();

}  // namespace zq::core::aggregator

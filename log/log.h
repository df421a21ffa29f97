// The process-wide levelled line logger.
//
// Every call names a threshold level; it writes one line when the process
// level (initially INFO) is at least that threshold. A call below the level
// costs one relaxed atomic load and one comparison: its arguments are not
// formatted. Argument preparation that is itself expensive belongs behind
// `Enabled(level)`.
//
//   zq::log::Printf("capture started on {}", device);   // fmt syntax
//   zq::log::Warnln("dropped", n, "packets");            // values
//
// A line is "[TAG] text" while the process level is below INFO and
// "[TAG] pid[PID] text" from INFO up, prefixed by the writer with the local
// date and time and, at level SOURCE, the caller's "file.cc:LINE: ".
// `Fatal*` write at level FATAL and then end the process with status 1 at
// once, even when the level is DISABLED and nothing was written.
//
// Thread safety: every function may be called from any thread. Lines never
// interleave. `SetLevel`, `UseLogfile` and `UseSyslog` are meant for
// start-up.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/status/status.h"
#include "log/level.h"
#include "log/logfile/logfile.h"
#include "log/source_location.h"

namespace zq::log {

namespace internal {

// The stored process level, 0..6 (SOURCE is kept as 6 plus the source mark).
extern constinit std::atomic<int> g_level;

inline bool On(LogLevel threshold) {
  return g_level.load(std::memory_order_relaxed) >= threshold;
}

// A format string checked at compile time, carrying the caller's location.
template <class... Args>
struct FormatAt {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, SourceLocation where = SourceLocation::current())
      : str(s), loc(where) {}
  // A format only known at run time: fmt::runtime(text), checked when used.
  FormatAt(fmt::basic_runtime<char> r, SourceLocation where = SourceLocation::current())
      : str(r), loc(where) {}
  fmt::format_string<Args...> str;
  SourceLocation loc;
};

// One value of a *ln call, type-erased so the call site stays cheap: texts
// are kept as views, anything else as a pointer plus its formatter.
struct Value {
  std::string_view text;
  const void* ptr = nullptr;
  void (*append)(fmt::memory_buffer&, const void*) = nullptr;
  bool is_text = false;
};

template <class T>
void AppendValue(fmt::memory_buffer& out, const void* p) {
  fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(p));
}

template <class T>
Value MakeValue(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    const char* s = v;
    return Value{s ? std::string_view(s) : std::string_view("(null)"), nullptr, nullptr, true};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value{std::string_view(v), nullptr, nullptr, true};
  } else {
    return Value{{}, &v, &AppendValue<T>, false};
  }
}

// The first value of a *ln call; converting to it records the caller.
struct FirstValue : Value {
  template <class T>
  FirstValue(const T& v, SourceLocation where = SourceLocation::current())
      : Value(MakeValue(v)), loc(where) {}
  SourceLocation loc;
};

// A level argument that records the caller (for Writeln).
struct LevelAt {
  LevelAt(LogLevel l, SourceLocation where = SourceLocation::current())
      : level(l), loc(where) {}
  LogLevel level;
  SourceLocation loc;
};

enum class Join { kSpaced, kLn };

void Vwrite(LogLevel level, const SourceLocation& loc, fmt::string_view format,
            fmt::format_args args);
void WriteValues(LogLevel level, const SourceLocation& loc, const Value* values,
                 size_t count, Join join);
[[noreturn]] void Die();

template <class... Rest>
void Values(LogLevel level, const FirstValue& first, const Rest&... rest) {
  const Value values[] = {first, MakeValue(rest)...};
  WriteValues(level, first.loc, values, 1 + sizeof...(Rest), Join::kLn);
}

}  // namespace internal

template <class... Args>
using FormatAt = internal::FormatAt<std::type_identity_t<Args>...>;

// Stores the process level clamped to 0..7; 7 (SOURCE) stores DEBUG and
// switches the source location mark on, any other value switches it off.
void SetLevel(int level);
// The stored process level (0..6).
int Level();
// True when a line of this level would be written now.
inline bool Enabled(LogLevel level) {
  return level >= 0 && level <= kSource && internal::On(level);
}

// Makes a rotating log file at `path` the target (see log/logfile). On
// failure returns the open error and keeps the old target.
absl::Status UseLogfile(const std::string& path, const logfile::Options& opts = {});
// Makes the local syslog daemon the target (severity info, facility kern,
// `tag`); the date and time mark goes off. On failure ("Unix syslog
// delivery error") keeps the old target.
absl::Status UseSyslog(const std::string& tag);

// Writes `text` through the process line writer: date and time (when that
// mark is on), then the text, no tag, whatever the level. The aggregator
// senders log their traffic this way.
void WriteRaw(std::string_view text);
// Writes `text` to the log output exactly as it is (a newline added when
// missing): no date, no tag, whatever the level. For the standard error of
// the capture helper.
void WriteUnchanged(std::string_view text);

// ---- formatted calls: fmt syntax ("{}") ----

template <class... Args>
void Debugf(FormatAt<Args...> f, Args&&... args) {
  if (!internal::On(kDebug)) return;
  internal::Vwrite(kDebug, f.loc, f.str, fmt::make_format_args(args...));
}

template <class... Args>
void Printf(FormatAt<Args...> f, Args&&... args) {
  if (!internal::On(kInfo)) return;
  internal::Vwrite(kInfo, f.loc, f.str, fmt::make_format_args(args...));
}

template <class... Args>
void Warnf(FormatAt<Args...> f, Args&&... args) {
  if (!internal::On(kWarn)) return;
  internal::Vwrite(kWarn, f.loc, f.str, fmt::make_format_args(args...));
}

// Writes at `level`; a level outside 0..7 never writes (7 neither, since the
// stored level stops at 6).
template <class... Args>
void Writef(LogLevel level, FormatAt<Args...> f, Args&&... args) {
  if (level < 0 || level > kSource || !internal::On(level)) return;
  internal::Vwrite(level, f.loc, f.str, fmt::make_format_args(args...));
}

template <class... Args>
[[noreturn]] void Fatalf(FormatAt<Args...> f, Args&&... args) {
  if (internal::On(kFatal)) internal::Vwrite(kFatal, f.loc, f.str, fmt::make_format_args(args...));
  internal::Die();
}

// ---- value calls ----
// *ln: values separated by one blank, then a newline.
// Warn/Fatal: values concatenated, one blank between two neighbours when
// neither is a text.

template <class... Rest>
void Debugln(internal::FirstValue first, const Rest&... rest) {
  if (internal::On(kDebug)) internal::Values(kDebug, first, rest...);
}
void Debugln(SourceLocation loc = SourceLocation::current());

template <class... Rest>
void Println(internal::FirstValue first, const Rest&... rest) {
  if (internal::On(kInfo)) internal::Values(kInfo, first, rest...);
}
void Println(SourceLocation loc = SourceLocation::current());

template <class... Rest>
void Warnln(internal::FirstValue first, const Rest&... rest) {
  if (internal::On(kWarn)) internal::Values(kWarn, first, rest...);
}
void Warnln(SourceLocation loc = SourceLocation::current());

template <class... Rest>
void Warn(internal::FirstValue first, const Rest&... rest) {
  if (!internal::On(kWarn)) return;
  const internal::Value values[] = {first, internal::MakeValue(rest)...};
  internal::WriteValues(kWarn, first.loc, values, 1 + sizeof...(Rest), internal::Join::kSpaced);
}

template <class... Rest>
void Writeln(internal::LevelAt level, const Rest&... rest) {
  if (level.level < 0 || level.level > kSource || !internal::On(level.level)) return;
  const internal::Value values[] = {internal::Value{}, internal::MakeValue(rest)...};
  internal::WriteValues(level.level, level.loc, values + 1, sizeof...(Rest), internal::Join::kLn);
}

template <class... Rest>
[[noreturn]] void Fatal(internal::FirstValue first, const Rest&... rest) {
  if (internal::On(kFatal)) {
    const internal::Value values[] = {first, internal::MakeValue(rest)...};
    internal::WriteValues(kFatal, first.loc, values, 1 + sizeof...(Rest), internal::Join::kSpaced);
  }
  internal::Die();
}

template <class... Rest>
[[noreturn]] void Fatalln(internal::FirstValue first, const Rest&... rest) {
  if (internal::On(kFatal)) internal::Values(kFatal, first, rest...);
  internal::Die();
}
[[noreturn]] void Fatalln(SourceLocation loc = SourceLocation::current());

// A stateless handle on the functions above, for code that is handed a
// logger (the web API client).
struct Logger {
  template <class... Args>
  void Warnf(FormatAt<Args...> f, Args&&... args) const {
    log::Warnf<Args...>(f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Printf(FormatAt<Args...> f, Args&&... args) const {
    log::Printf<Args...>(f, std::forward<Args>(args)...);
  }
  template <class... Rest>
  [[noreturn]] void Fatalln(internal::FirstValue first, const Rest&... rest) const {
    log::Fatalln(first, rest...);
  }
};

}  // namespace zq::log

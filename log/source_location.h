// SourceLocation: the caller's file and line, recorded by a default
// argument (`SourceLocation where = SourceLocation::current()`).
//
// Not std::source_location: libstdc++ 12 builds that on a builtin that
// clang has only from version 15 on, so with clang 14 the header is empty.
// __builtin_FILE and __builtin_LINE, evaluated where the default argument
// is used, give the same in gcc and every clang.
#pragma once

namespace zq::log {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation(file, line);
  }
  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) noexcept : file_(file), line_(line) {}
  const char* file_ = "";
  unsigned line_ = 0;
};

}  // namespace zq::log

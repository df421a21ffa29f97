// Small readers for /proc files, whose sizes the kernel does not report.
#pragma once

#include <optional>
#include <string>

namespace zq::agents::sys::ps {

// The whole file, or nullopt with errno set when it cannot be read. Reads at
// most max_bytes (the /proc tables of a busy host stay well below it).
std::optional<std::string> ReadWholeFile(const std::string& path, size_t max_bytes = 16 << 20);

}  // namespace zq::agents::sys::ps

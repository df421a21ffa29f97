// Reading symbolic links of any length.
#pragma once

#include <string>

#include "absl/status/statusor.h"

namespace zq::core::os {

// The target of the link at `path`, up to its first zero byte. The error
// text is "readlink PATH: " and the system's error text.
absl::StatusOr<std::string> Readlink(const std::string& path);

}  // namespace zq::core::os

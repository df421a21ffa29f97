// Gzip compression of request bodies into memory.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace zq::api_client {

// level: -1 for the compressor's default, else 0..9.
absl::StatusOr<std::string> Gzip(std::string_view data, int level);

}  // namespace zq::api_client

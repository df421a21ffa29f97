// The server binding of a capture file, as the replay benchmark takes it:
// the source of the first SYN+ACK in the file (the side that accepted a
// connection), so the benchmark follows whatever port the capture used.
#pragma once

#include <string>

#include "absl/status/statusor.h"

namespace zq::bench::replay {

// "ADDR:PORT" ("[v6]:PORT" for IPv6) of the first accepting side; an
// error when the file cannot be read or holds no SYN+ACK.
absl::StatusOr<std::string> BindingFromCapture(const std::string& file);

}  // namespace zq::bench::replay

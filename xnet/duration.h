// Duration texts as the agent's log lines write them: "30s", "0s",
// "1m30.5s", "1.5ms", "2µs", "100ns", "1h0m0s".
#pragma once

#include <chrono>
#include <string>

namespace zq::xnet {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace zq::xnet

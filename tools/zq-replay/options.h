// The replay tool's command line.
//
//   zq-replay [--binding=ADDR:PORT[,ADDR:PORT...]]... [--max-digest-length=N]
//             [--no-text] [--metrics [--host-id=N]] CAPTURE-FILE...
//
// Every binding item must be an IP address and port ("[v6]:PORT" for
// IPv6); --max-digest-length is a whole number from 10 to 65000 (shorter
// scans cut even the verb of most statements). A bad value is an error
// that names it, never dropped or replaced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace zq::tools::replay {

inline constexpr int64_t kMinReplayDigestLength = 10;
inline constexpr int64_t kMaxReplayDigestLength = 65000;

struct ReplayOptions {
  std::string binds = "127.0.0.1:3306";  // items joined by ","
  std::vector<std::string> files;  // replayed in turn, each on its own
  bool withText = true;
  int64_t maxDigestLength = 2048;
  bool metrics = false;  // per-second samples instead of events
  uint64_t hostId = 1;   // at least 1
};

// `args` without the program name.
absl::StatusOr<ReplayOptions> ParseReplayOptions(const std::vector<std::string>& args);

}  // namespace zq::tools::replay

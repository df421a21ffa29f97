// The small rules by which ConfigInit turns option values into settings;
// each is a pure function so its edge cases are tested one by one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/options/ranges.h"
#include "agents/proto/tcp/sniffer/netdevice.h"
#include "config/rules.h"

namespace zq::agents::options {

inline constexpr int64_t kMaxSampleLength = 63488;
inline constexpr int64_t kMaxDigestLengthLimit = 65000;

// 0 or less, or above 63488: 63488.
int64_t ClampSampleLength(int64_t n);
// 1 << exponent under scaling (0 from 64 on), else 1.
uint64_t SubsamplingMultiplier(uint64_t exponent, bool scaling);
// Lower-cases mode; 0 "sync", 1 "async", 2 "auto", nullopt otherwise.
std::optional<int> CaptureModeOf(std::string& mode);

// Pieces split at single blanks: decimal ids, or 16 hexadecimal digits;
// other pieces are skipped with the warning line.
std::map<uint64_t, bool> ParseDebugQueries(const std::string& text);

// "interfacePattern:port" items into bind texts of the matching
// interfaces' addresses.
std::vector<std::string> ParseIfaceBinding(const std::string& text, bool includeIPv6,
                                           const proto::tcp::sniffer::InterfaceLister& lister =
                                               proto::tcp::sniffer::SystemInterfaces);

// Options a remote configuration may never set: each names a path this
// agent, as root, runs or reads (the capture helper, the capture file),
// writes (the query log, the log and lock directories) or dials and sends
// full query texts to (the run directory holds the sibling agent's socket
// and the aggregator's). Whoever can answer for the web API must not choose
// them.
inline constexpr const char* kRemoteForbidden[] = {"pcap-helper", "dump-file", "query-log",
                                                   "log-dir",     "lock-dir",  "run-dir"};
// Removes them from the map, with the warning "ignoring option <name> in
// the configuration fetched from the API" for each.
void DropRemoteOnlyForbidden(std::map<std::string, std::string>& fetched);

// A seconds option as a duration; nullopt when it is not finite, negative
// or too large for 64-bit nanoseconds.
std::optional<std::chrono::nanoseconds> SecondsToDuration(double seconds);
// The rule of the seconds options: SecondsToDuration takes the value.
config::Rule<double> SecondsRule();

}  // namespace zq::agents::options

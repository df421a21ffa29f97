// Decoder-wide settings of the MySQL query analysis and event emission.
//
// Contract: everything here is written by the start-up code before the
// first capture task runs and only read afterwards, except the ANSI-quotes
// mode, which the sibling-agent drain task changes at run time (atomic; a
// connection picks the change up when it is next cleared).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string_view>

#include "absl/status/status.h"

namespace zq::agents::proto::mysql {

// Compiles the blacklist pattern (RE2 syntax); on failure returns the
// compile error and leaves the previous pattern in place.
absl::Status SetQueryBlacklistRegexp(std::string_view pattern);
// Whether a blacklist is set and the digest matches it anywhere.
bool BlacklistMatches(std::string_view digest);
// Drops the blacklist (tests).
void ClearQueryBlacklist();

// Adds every id flagged true to the debug-query set.
void SetDebugQueries(const std::map<uint64_t, bool>& ids);
bool IsDebugQuery(uint64_t queryID);
void ClearDebugQueries();  // tests

// Events slower than this get a diagnostic line.
inline std::chrono::nanoseconds rtimeWarn = std::chrono::hours(1);
// Connection-id tag: 0 none, 1 the id, any other value the long form.
inline uint64_t connIdTagLevel = 0;
// False when the sibling agent is a Vitess one: there a slow query is any
// query of a second or more.
inline bool isNotVitess = true;
// The digest flags of the digest options; every connection starts from them.
inline uint32_t baseDigestFlags = 0;

// ANSI-quotes mode: 0 off, 1 automatic and off, 2 automatic and on, 3 on.
inline std::atomic<int> ansiQuotesMode{1};
inline constexpr uint32_t kAnsiQuotesFlag = 0x10;

// The flags a connection starts (or starts over) with.
inline uint32_t ConnectionStartFlags() {
  const int mode = ansiQuotesMode.load(std::memory_order_relaxed);
  return baseDigestFlags | (mode == 2 || mode == 3 ? kAnsiQuotesFlag : 0);
}

}  // namespace zq::agents::proto::mysql

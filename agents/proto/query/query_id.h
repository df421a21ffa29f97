// Query ids: the 64-bit id of a query family.
//
// Contract: QueryID(digest) is the first 8 bytes of the MD5 of the digest
// text, read as a big-endian number. It is a pure function, safe to call
// from any thread, and does not allocate. The ids of the fixed texts that
// stand for queries the decoder cannot name are computed on first use
// (before any capture task starts, the frame touches them at start-up) and
// only read afterwards.
#pragma once

#include <cstdint>
#include <string_view>

namespace zq::agents::proto::query {

uint64_t QueryID(std::string_view digest);

// Fixed family texts shared by the decoder and the statistics.
inline constexpr std::string_view kLoginDigest = "login";
inline constexpr std::string_view kMalformedQueryDigest = "malformed query";
inline constexpr std::string_view kUnknownPreparedStatementDigest = "unknown prepared statement";

uint64_t LoginQueryID();
uint64_t MalformedQueryID();
uint64_t UnknownPreparedStatementQueryID();

}  // namespace zq::agents::proto::query

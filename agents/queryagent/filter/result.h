// Result: the verdict a sample filter chain builds for one query event, a
// small bit set that each filter may add to or clear.
#pragma once

#include <cstdint>

namespace zq::agents::queryagent::filter {

using Result = uint8_t;

inline constexpr Result DROP = 0x01;         // no sample; the chain stops
inline constexpr Result SAMPLE = 0x02;       // take a sample
inline constexpr Result IMPORTANT = 0x04;    // longer text, budgets of its own
inline constexpr Result AUDIT_BIT = 0x08;    // with IMPORTANT: an audit sample
inline constexpr Result RATELIMITED = 0x10;  // a rate limit refused a sample
inline constexpr Result UNIMPORTANT_BIT = 0x20;  // without IMPORTANT: unimportant
inline constexpr Result AUDIT = IMPORTANT | AUDIT_BIT;

inline bool Drop(Result r) { return (r & DROP) != 0; }
inline bool Sample(Result r) { return (r & SAMPLE) != 0; }
inline bool Important(Result r) { return (r & IMPORTANT) != 0; }
inline bool Audit(Result r) { return (r & AUDIT) == AUDIT; }
inline bool RateLimited(Result r) { return (r & RATELIMITED) != 0; }
inline bool Unimportant(Result r) { return (r & UNIMPORTANT_BIT) != 0 && (r & IMPORTANT) == 0; }

}  // namespace zq::agents::queryagent::filter

// Ts: the 32-bit time stamp of every record, whole seconds since
// 1970-01-01 00:00:00 UTC (wraps in 2106).
//
// Floor and Ceil round to a multiple of n seconds (n > 0). RandomlyWithinNext
// picks a second in [t, t + span) that depends only on t and the seed, so
// that many agents given the same t spread over the span but each one is
// stable from run to run. A zero n or span is a programming fault (throws
// process::Fault).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

#include "core/sync/clock.h"

namespace zq::core::ts {

struct Ts {
  uint32_t sec = 0;

  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t s) : sec(s) {}
  auto operator<=>(const Ts&) const = default;

  // That instant (UTC, as every system_clock time point).
  std::chrono::system_clock::time_point Time() const;
  Ts Floor(uint32_t n) const;
  Ts Ceil(uint32_t n) const;
  Ts RandomlyWithinNext(uint32_t span, std::optional<uint32_t> seed = std::nullopt) const;
};

// The current Unix seconds of `clock`, cut to 32 bits.
Ts Now(const sync::Clock& clock = sync::SystemClock());
// Unix seconds of a time value, cut to 32 bits (rounded down).
Ts FromTime(std::chrono::system_clock::time_point t);

}  // namespace zq::core::ts

// WrappingSum: a signed running sum that wraps around on overflow, as a
// two's-complement adder does, instead of the undefined behaviour of C++
// signed overflow. Latency sums come from capture time stamps, which a
// crafted or damaged capture can make arbitrarily large.
#pragma once

#include <cstdint>

namespace zq::agents::dbagent {

class WrappingSum {
 public:
  constexpr WrappingSum() = default;
  constexpr WrappingSum(int64_t v) : v_(v) {}  // NOLINT: a plain number
  constexpr operator int64_t() const { return v_; }  // NOLINT

  constexpr WrappingSum& operator+=(int64_t d) {
    v_ = static_cast<int64_t>(static_cast<uint64_t>(v_) + static_cast<uint64_t>(d));
    return *this;
  }

  // The sum times m, wrapped to 64 bits like the sum itself.
  constexpr int64_t Times(uint64_t m) const {
    return static_cast<int64_t>(static_cast<uint64_t>(v_) * m);
  }

 private:
  int64_t v_ = 0;
};

}  // namespace zq::agents::dbagent

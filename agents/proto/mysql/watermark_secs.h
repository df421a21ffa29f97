// WatermarkSecs: the runtime watermark of the request in flight, in
// seconds (0 = none). The watermark sweep reads and clears it from another
// connection's task, so it is an atomic; it copies as its value, since the
// per-cycle record it lives in is reset by assignment.
#pragma once

#include <atomic>
#include <cstdint>

namespace zq::agents::proto::mysql {

class WatermarkSecs {
 public:
  WatermarkSecs(uint32_t v = 0) : v_(v) {}  // NOLINT: a number of seconds
  WatermarkSecs(const WatermarkSecs& o) : v_(o.load()) {}
  WatermarkSecs& operator=(const WatermarkSecs& o) {
    store(o.load());
    return *this;
  }
  WatermarkSecs& operator=(uint32_t v) {
    store(v);
    return *this;
  }

  uint32_t load() const { return v_.load(std::memory_order_relaxed); }
  void store(uint32_t v) { v_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> v_;
};

}  // namespace zq::agents::proto::mysql

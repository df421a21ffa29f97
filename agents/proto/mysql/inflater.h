// Inflating the zlib body of one compressed-protocol frame.
//
// One Inflater belongs to one connection and is reused frame after frame, so
// the zlib state is set up once rather than per packet. Not thread safe; not
// copyable.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "agents/proto/mysql/codec/wire.h"

namespace zq::agents::proto::mysql {

// zlib cannot expand data by more than about 1032:1, so a frame announcing a
// larger ratio is hostile or corrupt; refusing it before allocating keeps a
// small frame from making the agent reserve 16 MiB.
inline constexpr uint64_t kMaxInflateRatio = 1032;

class Inflater {
 public:
  Inflater() = default;
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates `body`, a whole zlib stream without preset dictionary, into
  // exactly `want` bytes at `out`. False when the inflater cannot start, the
  // stream is corrupt, or it yields fewer than `want` bytes.
  bool InflateExact(Bytes body, uint8_t* out, size_t want);

  // A buffer reused for frame bodies that must be contiguous for zlib.
  std::vector<uint8_t>& Scratch() { return scratch_; }

 private:
  z_stream zs_{};
  bool ready_ = false;
  std::vector<uint8_t> scratch_;
};

}  // namespace zq::agents::proto::mysql

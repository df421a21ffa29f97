/*
 * Packs observations into one frame in the caller's buffer: entries are appended after a 16-byte
 * header gap, the header's host and time stamp are written only with the first entry, and its
 * length and count only at the end, so a call that writes no entry leaves the buffer untouched.
 */
#include "core/aggregator/frame_encoding.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zq::core::aggregator {

namespace {

// Big-endian writers: the most significant byte lands first.
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

inline void Put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace

EncodedFrame encodeObservationsBinbuf(std::span<const telemetry::Observation> observations,
                                      std::span<uint8_t> buffer) {
  EncodedFrame out;
  // The length field is 16 bits wide.
  const size_t capacity = std::min<size_t>(buffer.size(), 0xffff);
  if (capacity < kFrameHeaderSize) return out;
  uint8_t* const base = buffer.data();
  size_t size = kFrameHeaderSize;
  for (const telemetry::Observation& o : observations) {
    const size_t need = kEntryOverhead + o.Name.size();
    const bool fits = size + need <= capacity;
    // A misfit ends a started frame before the name-length test, so an overlong misfit is left for
    // the next call; with no entry yet, an overlong name is dropped even when it would not fit.
    if (!fits && out.entries > 0) break;
    if (o.Name.size() > kMaxNameLength) {
      if (out.dropped++ == 0) out.firstDroppedNameLength = o.Name.size();
      ++out.consumed;
      continue;
    }
    if (!fits) break;  // does not fit even an empty frame
    if (out.entries == 0) {
      Put64(base + 4, o.Host);
      Put32(base + 12, o.Timestamp.sec);
    }
    uint8_t* p = base + size;
    Put64(p, std::bit_cast<uint64_t>(o.Value));
    p[8] = o.Type;
    p[9] = static_cast<uint8_t>(o.Name.size());
    std::memcpy(p + 10, o.Name.data(), o.Name.size());
    size += need;
    ++out.entries;
    ++out.consumed;
  }
  if (out.entries == 0) return out;
  Put16(base, static_cast<uint16_t>(size));
  Put16(base + 2, static_cast<uint16_t>(out.entries));
  out.bytes = buffer.first(size);
  return out;
}

}  // namespace zq::core::aggregator

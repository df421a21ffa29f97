// The binary frame protocol. All integers big-endian.
//
//   frame:  u16 frame length (header included) | u16 entry count |
//           u64 host id | u32 time stamp (Unix seconds) | entries...
//   entry:  f64 value (IEEE 754 bits) | u8 type letter | u8 name length |
//           name bytes
//
// Filling: observations are taken in order while the frame still fits the
// buffer; the first that does not fit ends the frame (no later, smaller one
// is tried) and the caller encodes the rest into further frames. The host
// id and time stamp come from the first observation written.
//
// A name longer than 255 bytes cannot be written (its length byte would be
// cut and every later entry misread), so such an observation is never
// written: it is consumed and counted in `dropped`. One that would not fit
// a frame already holding entries still ends that frame first, so the next
// call starts with it.
//
// `consumed` == 0 means nothing could be encoded: the list was empty, or
// the first observation does not fit even an empty frame (a name longer
// than the capacity less 26 bytes). `bytes` is empty when the frame holds no
// entry (nothing to write), otherwise the frame at the start of `buffer`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/telemetry/sample.h"

namespace zq::core::aggregator {

inline constexpr size_t kFrameHeaderSize = 16;
inline constexpr size_t kEntryOverhead = 10;
inline constexpr size_t kMaxNameLength = 255;

// Buffer capacities of the two senders.
inline constexpr size_t kDatagramFrameCapacity = 508;
inline constexpr size_t kStreamFrameCapacity = 7735;

struct EncodedFrame {
  size_t consumed = 0;  // observations used, written or dropped
  size_t dropped = 0;   // of those, names too long to write
  size_t entries = 0;   // of those, written
  size_t firstDroppedNameLength = 0;
  std::span<const uint8_t> bytes;
};

// Encodes one frame from the start of `observations` into `buffer`, whose
// size is the capacity (at most 65535 bytes are used). Never allocates.
EncodedFrame encodeObservationsBinbuf(std::span<const telemetry::Observation> observations,
                                      std::span<uint8_t> buffer);

}  // namespace zq::core::aggregator

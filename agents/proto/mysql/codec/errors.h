// Outcomes of the MySQL codec's functions.
//
// Three kinds of failure are kept apart:
// - kNeedMore: the bytes so far are the start of what was asked for, or
//   too few to tell; try again when more have arrived.
// - kNotThis: the bytes are there but are not this kind of message; another
//   reading of them may fit.
// - every later value: the bytes are this kind of message but malformed.
// The texts are the decoder's own and only ever reach debug lines.
#pragma once

#include <cstdint>
#include <string_view>

namespace zq::agents::proto::mysql {

enum class Errc : uint8_t {
  kOk = 0,
  kNeedMore,                   // "EOF"
  kNotThis,                    // "not this kind of packet"
  kUnexpectedValue,            // "unexpected value"
  kPayloadBiggerThanExpected,  // "payload bigger than expected"
  kCorruptPayload,             // "corrupt payload"
  kPayloadTooLong,             // "payload too long"
  kPayloadInvalidLength,       // "payload invalid length"
  kNotLengthEncoded,           // "Unsupported - not RLEint"
  kTrailingBytes,              // "want to read %d, and %d bytes remain in reader"
};

inline bool IsMalformed(Errc e) { return e > Errc::kNotThis; }

std::string_view ErrorText(Errc e);

}  // namespace zq::agents::proto::mysql

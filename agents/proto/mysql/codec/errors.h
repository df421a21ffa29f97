// Outcomes of the MySQL framing functions.
//
// Decoding keeps two failures apart: kEndOfInput means not enough bytes are
// buffered yet (try again when more arrive); every other value means the
// bytes are not what was expected. The texts are the decoder's own and only
// ever reach debug lines.
#pragma once

#include <cstdint>
#include <string_view>

namespace zq::agents::proto::mysql {

enum class Errc : uint8_t {
  kOk = 0,
  kEndOfInput,                 // "EOF"
  kUnexpectedValue,            // "unexpected value"
  kPayloadBiggerThanExpected,  // "payload bigger than expected"
  kCorruptPayload,             // "corrupt payload"
  kPayloadTooLong,             // "payload too long"
  kPayloadInvalidLength,       // "payload invalid length"
  kNotLengthEncoded,           // "Unsupported - not RLEint"
  kTrailingBytes,              // "want to read %d, and %d bytes remain in reader"
};

std::string_view ErrorText(Errc e);

}  // namespace zq::agents::proto::mysql

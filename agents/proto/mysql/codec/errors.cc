/*
 * Maps each Errc to its fixed debug text; kOk maps to an empty text.
 */
#include "agents/proto/mysql/codec/errors.h"

namespace zq::agents::proto::mysql {

std::string_view ErrorText(Errc e) {
  switch (e) {
    case Errc::kOk: return "";
    case Errc::kEndOfInput: return "EOF";
    case Errc::kUnexpectedValue: return "unexpected value";
    case Errc::kPayloadBiggerThanExpected: return "payload bigger than expected";
    case Errc::kCorruptPayload: return "corrupt payload";
    case Errc::kPayloadTooLong: return "payload too long";
    case Errc::kPayloadInvalidLength: return "payload invalid length";
    case Errc::kNotLengthEncoded: return "Unsupported - not RLEint";
    case Errc::kTrailingBytes: return "trailing bytes";
  }
  // Reached only for a value outside the enumerators, e.g. one cast from an arbitrary byte.
  return "unknown error";
}

}  // namespace zq::agents::proto::mysql

// Secrets written into comments ("/* pwd=... */", "-- password: ...",
// "# token='...'"): the statement is an ordinary one and keeps its text,
// with the value of every pair that names a secret masked.
//
// Contract:
// - MaskCommentSecrets rewrites *text in place: in every comment ("/* */",
//   "-- " and "#" to the end of the line; also where the bytes lie inside a
//   literal under some reading of the quotes, because masking too much
//   costs only a sample's bytes), each value that follows a secret name
//   (IsSecretName) and a separator ("=", ":" or one of `separators`, with
//   blanks around it) becomes "***": the value runs up to ",", ";", one
//   of `splits` (a blank when `splits` is empty or holds one) or the
//   comment's end, and a quoted one at least through its closing quote.
//   Masking a masked text again changes nothing.
//   Returns whether anything was masked. The mask holds no "?", so a
//   prepared text keeps its parameter markers.
// - Allocates only when it masks.
#pragma once

#include <string>
#include <string_view>

namespace zq::agents::proto::mysql::sensitive {

inline constexpr std::string_view kCommentSecretMask = "***";

bool MaskCommentSecrets(std::string* text, std::string_view separators = {}, std::string_view splits = {});

}  // namespace zq::agents::proto::mysql::sensitive

// Statements whose text may carry a password and must not leave the agent.
//
// Contract:
// - QueryTextMayContainSensitiveData is a pure test on the digester's verb
//   (lower case) and the digest.
// - TextMayCarrySecret is a pure test on the statement text as the client
//   sent it, statement by statement, so that a secret in any statement of a
//   multi-statement text is found whatever the digest options strip or cut.
//   It costs one case-insensitive scan for the words "passw" and
//   "identified"; only texts holding one of them are lexed further.
// - A true result of either means the decoder withholds the statement's
//   text; its digest and id are still reported (they hold no literals).
#pragma once

#include <string_view>

namespace zq::agents::proto::mysql::sensitive {

bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest);

bool TextMayCarrySecret(std::string_view text);

}  // namespace zq::agents::proto::mysql::sensitive

// Statements whose text may carry a password and must not leave the agent.
//
// Contract: a pure test on the digester's verb (lower case) and the digest.
// A true result means the decoder withholds the statement's text; its
// digest and id are still reported (they hold no literals).
#pragma once

#include <string_view>

namespace zq::agents::proto::mysql::sensitive {

bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest);

}  // namespace zq::agents::proto::mysql::sensitive

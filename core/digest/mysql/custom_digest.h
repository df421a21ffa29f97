// CustomDigest: the MySQL entry of the digester, the one the decoder calls
// once per query text. Digests with the MySQL dialect bit added; the
// buffer contract is that of Digest (rewritten in place, digest and verb
// are views of the caller's buffer).
#pragma once

#include <span>
#include <string>

#include "core/digest/digest.h"
#include "core/digest/flags.h"

namespace zq::core::digest::mysql {

DigestResult CustomDigest(const Settings& settings, std::span<char> query, SqlDigestFlags flags,
                          std::string* commentText = nullptr, const TagPolicySource* tagPolicy = nullptr);

}  // namespace zq::core::digest::mysql

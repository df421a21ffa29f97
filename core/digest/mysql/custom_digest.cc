/*
 * Digests a MySQL query by calling Digest with the MySQL flag ORed into the caller's flags,
 * keeping their other flags.
 */
#include "core/digest/mysql/custom_digest.h"

namespace zq::core::digest::mysql {

DigestResult CustomDigest(const Settings& settings, std::span<char> query, SqlDigestFlags flags,
                          std::string* commentText, const TagPolicySource* tagPolicy) {
  return Digest(settings, query, flags | SqlDigestFlags(SqlDigestFlags::kMysql), {}, commentText, tagPolicy);
}

}  // namespace zq::core::digest::mysql

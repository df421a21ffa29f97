#include "core/digest/mysql/custom_digest.h"

namespace zq::core::digest::mysql {

DigestResult CustomDigest(std::span<char> query, SqlDigestFlags flags, std::string* commentText) {
  return Digest(query, flags | SqlDigestFlags(SqlDigestFlags::kMysql), {}, commentText);
}

}  // namespace zq::core::digest::mysql

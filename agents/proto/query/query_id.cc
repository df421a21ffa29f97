#include "agents/proto/query/query_id.h"

// The one-call MD5 is what this needs: no context, no provider lookup, no
// allocation. OpenSSL 3 marks it deprecated in favour of EVP, whose
// per-call dispatch costs more than hashing a short digest does.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace zq::agents::proto::query {

uint64_t QueryID(std::string_view digest) {
  unsigned char out[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(digest.data()), digest.size(), out);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | out[i];
  return id;
}

uint64_t LoginQueryID() {
  static const uint64_t id = QueryID(kLoginDigest);
  return id;
}

uint64_t MalformedQueryID() {
  static const uint64_t id = QueryID(kMalformedQueryDigest);
  return id;
}

uint64_t UnknownPreparedStatementQueryID() {
  static const uint64_t id = QueryID(kUnknownPreparedStatementDigest);
  return id;
}

}  // namespace zq::agents::proto::query

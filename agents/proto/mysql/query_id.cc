#include "agents/proto/mysql/query_id.h"

#include <openssl/md5.h>

namespace zq::agents::proto::mysql {

uint64_t QueryIdOf(std::string_view digest) {
  unsigned char md[MD5_DIGEST_LENGTH];
  // One-shot MD5 is deprecated in OpenSSL 3 for new protocols; the query id
  // is a fixed format shared with the web API, not a security measure.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD5(reinterpret_cast<const unsigned char*>(digest.data()), digest.size(), md);
#pragma GCC diagnostic pop
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | md[i];
  return id;
}

}  // namespace zq::agents::proto::mysql

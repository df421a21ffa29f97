#include "agents/proto/query/query_id.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace zq::agents::proto::query {
namespace {

// One MD5 context per thread, reused for every query: the one-shot EVP
// helpers would allocate and free a context on every call.
struct Md5Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Md5Context() { EVP_MD_CTX_free(ctx); }
};

const EVP_MD* md5() {
  // Fetched once: the implicit fetch behind EVP_md5() costs a lookup per call.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

}  // namespace

uint64_t QueryID(std::string_view digest) {
  thread_local Md5Context c;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (c.ctx == nullptr || md5() == nullptr || EVP_DigestInit_ex(c.ctx, md5(), nullptr) != 1 ||
      EVP_DigestUpdate(c.ctx, digest.data(), digest.size()) != 1 ||
      EVP_DigestFinal_ex(c.ctx, out, &len) != 1 || len < 8) {
    // Only a broken crypto library gets here; ids must never silently collide.
    throw std::runtime_error("QueryID: MD5 unavailable");
  }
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

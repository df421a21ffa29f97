/*
 * Samples the first event of a family and user after at least an hour of quiet, as an audit. The
 * family and user are hashed into a sketch of last-seen seconds. Every event refreshes all of its
 * key's cells, so a family that recurs every ten minutes is not sampled again.
 */
#include "agents/queryagent/filter/auditfirst/auditfirst.h"

#include <openssl/evp.h>

#include <algorithm>

namespace zq::agents::queryagent::filter::auditfirst {

uint64_t Key(uint64_t queryId, std::string_view user) {
  unsigned char id[8];
  // The id is laid out big-endian, most significant byte first, so the digest does not depend on
  // the host's byte order.
  for (int i = 0; i < 8; ++i) id[i] = static_cast<unsigned char>(queryId >> (56 - 8 * i));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, id, sizeof id);
  EVP_DigestUpdate(ctx, user.data(), user.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  uint64_t key = 0;
  // The first eight digest bytes are folded big-endian into the key.
  for (int i = 0; i < 8; ++i) key = (key << 8) | md[i];
  return key;
}

Result AuditFirst::Check(Time now, const EventFacts& event, Result result) {
  uint32_t sec = UnixSeconds(now);
  uint32_t least = UINT32_MAX;
  sketch_.ForEachCell(Key(event.queryId, event.event->User()), [&](uint32_t& cell) {
    least = std::min(least, cell);
    cell = sec;
  });
  // The smallest cell is the latest possible previous sighting. For example, a last event at t
  // followed by one at t+3599 gives 3599, which is below 3600, so no sample is taken.
  if (static_cast<uint32_t>(sec - least) >= kQuietSeconds) return result | SAMPLE | AUDIT;
  return result;
}

}  // namespace zq::agents::queryagent::filter::auditfirst

/*
 * Derives the check-in schedule: a per-agent seed from an MD5 of token and host, and from it a
 * second in the minute after a given moment.
 */
#include <openssl/evp.h>

#include <string>

#include "agents/checkin/checkin.h"
#include "process/fault.h"

namespace zq::agents::checkin {

uint32_t CheckinSeed(const std::string& apiToken, uint64_t host) {
  const std::string text = apiToken + ":" + std::to_string(host);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr) != 1 || len < 8) {
    throw process::Fault("MD5 digest failed");
  }
  // Big-endian: md[4] becomes the top byte of the seed.
  return (uint32_t{md[4]} << 24) | (uint32_t{md[5]} << 16) | (uint32_t{md[6]} << 8) | md[7];
}

// Both 1,700,000,000 and 1,700,000,040 round up to 1,700,000,040, so they get the same second in
// [1,700,000,040, 1,700,000,100).
core::ts::Ts NextCheckin(core::ts::Ts now, uint32_t seed) { return now.Ceil(60).RandomlyWithinNext(60, seed); }

}  // namespace zq::agents::checkin

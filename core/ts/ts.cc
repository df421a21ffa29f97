/*
 * Implements Ts rounding to multiples of n seconds, a spread over a span taken from the first four
 * bytes of an MD5 digest, and clock conversions that keep whole seconds cut to 32 bits.
 */
#include "core/ts/ts.h"

#include <openssl/evp.h>

#include "process/fault.h"

namespace zq::core::ts {

namespace {

uint32_t CutSeconds(std::chrono::nanoseconds since_epoch) {
  // floor rounds a negative duration down as well; the cast keeps the low 32 bits, so 0x100000005
  // seconds gives 5.
  return static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
}

}  // namespace

std::chrono::system_clock::time_point Ts::Time() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(sec));
}

Ts Ts::Floor(uint32_t n) const {
  if (n == 0) throw process::Fault("Ts::Floor of 0 seconds");
  return Ts(sec - sec % n);
}

Ts Ts::Ceil(uint32_t n) const {
  if (n == 0) throw process::Fault("Ts::Ceil of 0 seconds");
  uint32_t r = sec % n;
  // With sec 61 and n 60, r is 1 and the result is 61 + 59 = 120; an exact multiple comes back
  // unchanged.
  return r == 0 ? *this : Ts(sec + (n - r));
}

Ts Ts::RandomlyWithinNext(uint32_t span, std::optional<uint32_t> seed) const {
  if (span == 0) throw process::Fault("Ts::RandomlyWithinNext with a span of 0");
  // The unsigned addition wraps modulo 2^32, and the bytes are fed big-endian, so the digest does
  // not depend on host byte order.
  const uint32_t x = sec + seed.value_or(0);
  const unsigned char in[4] = {static_cast<unsigned char>(x >> 24), static_cast<unsigned char>(x >> 16),
                               static_cast<unsigned char>(x >> 8), static_cast<unsigned char>(x)};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(in, sizeof in, md, &len, EVP_md5(), nullptr) != 1 || len < 4) {
    throw process::Fault("MD5 digest failed");
  }
  const uint32_t r = (uint32_t{md[0]} << 24) | (uint32_t{md[1]} << 16) | (uint32_t{md[2]} << 8) | md[3];
  // The result lies in [sec, sec + span) but wraps past 2^32 near the top of the range.
  return Ts(sec + r % span);
}

Ts Now(const sync::Clock& clock) { return Ts(CutSeconds(clock.Now().time_since_epoch())); }

Ts FromTime(std::chrono::system_clock::time_point t) {
  return Ts(CutSeconds(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())));
}

}  // namespace zq::core::ts

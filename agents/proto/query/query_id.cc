#include "agents/proto/query/query_id.h"

// The one-call MD5 is what this needs: no context, no provider lookup, no
// allocation. OpenSSL 3 marks it deprecated in favour of EVP, whose
// per-call dispatch costs more than hashing a short digest does.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <cstring>

namespace zq::agents::proto::query {
namespace {

uint64_t md5Id(std::string_view digest) {
  unsigned char out[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(digest.data()), digest.size(), out);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | out[i];
  return id;
}

// The ids of the digests seen last on this thread. Statements of one
// family share their digest and a workload has few families, so nearly
// every statement finds its id here; the MD5 of a digest costs several
// times the cheap hash and compare. Per thread: no lock, no sharing, and
// plain storage (no allocation, ever). A slot holds a digest of up to
// kMemoText bytes (longer ones are hashed each time); the full text is
// compared, so a slot never gives the id of another digest.
constexpr size_t kMemoText = 116;
constexpr size_t kMemoSlots = 64;

struct MemoSlot {
  uint64_t id;
  uint32_t len;  // 0: empty (the empty digest is not kept)
  char text[kMemoText];
};

static_assert(kMemoSlots == 64, "slotOf picks a slot by the top six bits");

thread_local MemoSlot t_memo[kMemoSlots];

// Picks the slot: every byte counts, since the digests of one workload
// often differ only in the middle (a table number). Eight bytes at a
// time, each multiplied into the sum; the slot is the top bits, which
// every input bit reaches. A tail shorter than eight is read as the last
// eight bytes (which overlap the words before it), so that no read has a
// variable length.
size_t slotOf(std::string_view s) {
  constexpr uint64_t kMul = 0xFF51AFD7ED558CCDULL;
  uint64_t h = s.size() * 0x9E3779B97F4A7C15ULL;
  const size_t n = s.size();
  uint64_t w;
  if (n < 8) {
    w = 0;
    for (size_t i = 0; i < n; ++i) w |= uint64_t{static_cast<uint8_t>(s[i])} << (8 * i);
    h = (h ^ w) * kMul;
  } else {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * kMul;
    }
    if (i < n) {
      std::memcpy(&w, s.data() + n - 8, 8);
      h = (h ^ w) * kMul;
    }
  }
  h ^= h >> 31;
  return static_cast<size_t>((h * kMul) >> 58);
}

// The texts of a slot and a digest, of one length up to kMemoText, are
// equal: compared eight bytes at a time, the tail as the last eight bytes.
bool sameText(const char* a, const char* b, size_t n) {
  if (n < 8) return std::memcmp(a, b, n) == 0;
  uint64_t x, y, d = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    d |= x ^ y;
  }
  std::memcpy(&x, a + n - 8, 8);
  std::memcpy(&y, b + n - 8, 8);
  return (d | (x ^ y)) == 0;
}

}  // namespace

uint64_t QueryID(std::string_view digest) {
  if (digest.empty() || digest.size() > kMemoText) return md5Id(digest);
  MemoSlot& m = t_memo[slotOf(digest)];
  if (m.len == digest.size() && sameText(m.text, digest.data(), digest.size())) return m.id;
  m.id = md5Id(digest);
  m.len = static_cast<uint32_t>(digest.size());
  std::memcpy(m.text, digest.data(), digest.size());
  return m.id;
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

#include "agents/proto/mysql/sensitive/secret_words.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "agents/proto/mysql/sensitive/text_case.h"

namespace zq::agents::proto::mysql::sensitive {
namespace {

// Each key word with the offset of a byte pair in it that is rare in
// ordinary statements: the pairs are looked for first, sixteen positions
// at a time, and only where one stands is the whole word compared. The
// bucket groups the pairs for the nibble tables below: pairs whose nibbles
// would combine into frequent false hits are kept apart (chosen on sysbench
// and ORM traffic, where the tables then hit hardly more often than the
// pairs themselves).
struct KeyWord {
  std::string_view word;
  size_t pairAt;
  uint32_t kinds;
  uint8_t bucket;
};
constexpr uint32_t kNamed = kCodeWord | kSecretNameWord;
constexpr KeyWord kKeyWords[] = {
    // Names of secrets: passwords and their functions, columns, options
    // and variables; comment pairs; user variables.
    {"passw", 3, kNamed, 6},
    {"pwd", 0, kNamed, 6},
    {"secret", 2, kSecretNameWord, 7},
    {"token", 1, kSecretNameWord, 3},
    {"credential", 7, kSecretNameWord, 0},
    // Account statements and the schema of the account tables.
    {"identified", 5, kCodeWord, 0},
    {"mysql", 2, kCodeWord, 7},
    // Key functions: AES_ENCRYPT, DES_DECRYPT, ENCRYPT, ENCODE, DECODE,
    // KDF, the keyring functions.
    {"crypt", 3, kCodeWord, 4},
    {"encode", 3, kCodeWord, 3},
    {"decode", 3, kCodeWord, 3},
    {"kdf", 0, kCodeWord, 3},
    {"keyring", 2, kCodeWord, 7},
    // Connection strings of FEDERATED, CONNECT and SPIDER tables.
    {"connection", 2, kCodeWord, 2},
    {"option_list", 1, kCodeWord, 4},
    // Account tables named alone where the current database is unknown.
    {"servers", 2, kCodeWord, 6},
    {"global_priv", 9, kCodeWord, 6},
    {"slave_master_info", 2, kCodeWord, 0},
    {"authentication_string", 0, kCodeWord, 0},
    // Galera's state-transfer login.
    {"wsrep_sst_auth", 1, kCodeWord, 7},
    // Dynamic SQL.
    {"prepare", 2, kCodeWord | kPrepareWord, 1},
    {"execute", 1, kCodeWord, 5},
};
constexpr size_t kKeyWordCount = sizeof(kKeyWords) / sizeof(kKeyWords[0]);

// For each pair of lower-case letters, the key words (bit i: kKeyWords[i])
// that take their pair from it: a hit of the block test is checked against
// one entry, and most hits are pairs of no key word.
struct PairIndex {
  std::array<uint32_t, 26 * 26> words{};
};
constexpr PairIndex MakePairIndex() {
  PairIndex x;
  for (size_t i = 0; i < kKeyWordCount; ++i) {
    const KeyWord& k = kKeyWords[i];
    x.words[size_t(k.word[k.pairAt] - 'a') * 26 + size_t(k.word[k.pairAt + 1] - 'a')] |= 1u << i;
  }
  return x;
}
constexpr PairIndex kPairIndex = MakePairIndex();
static_assert(kKeyWordCount <= 32);

// The kinds of the key words that take their pair from position p of t.
uint32_t KeyWordsAt(std::string_view t, size_t p) {
  const auto a = uint8_t((t[p] | 0x20) - 'a'), b = uint8_t((t[p + 1] | 0x20) - 'a');
  if (a >= 26 || b >= 26) return 0;
  uint32_t kinds = 0;
  for (uint32_t m = kPairIndex.words[size_t(a) * 26 + b]; m != 0; m &= m - 1) {
    const KeyWord& k = kKeyWords[std::countr_zero(m)];
    if (p >= k.pairAt && StartsNoCase(t.substr(p - k.pairAt), k.word)) kinds |= k.kinds;
  }
  return kinds;
}

// The kinds of key words whose pairs start at the lanes set in `lanes`
// (bit i: position at + i of t); lanes before `from` are left out.
uint32_t KeyWordsInLanes(std::string_view t, size_t at, uint32_t lanes, size_t from) {
  uint32_t kinds = 0;
  for (; lanes != 0; lanes &= lanes - 1) {
    const size_t p = at + size_t(std::countr_zero(lanes));
    if (p >= from && p + 1 < t.size()) kinds |= KeyWordsAt(t, p);
  }
  return kinds;
}

// The portable block test: the pairs compared lane by lane.
using Bytes = uint8_t __attribute__((vector_size(16)));

// The pair of key word I, as compile-time constants: the test is unrolled
// into compares with constant vectors (a loop over the table would
// broadcast each byte at run time, twenty times slower).
template <size_t I>
constexpr uint8_t kFirst = uint8_t(kKeyWords[I].word[kKeyWords[I].pairAt]);
template <size_t I>
constexpr uint8_t kSecond = uint8_t(kKeyWords[I].word[kKeyWords[I].pairAt + 1]);

template <size_t... I>
Bytes PairsOf(Bytes a, Bytes b, std::index_sequence<I...>) {
  return ((Bytes((a == kFirst<I>) & (b == kSecond<I>))) | ...);
}

// Bit i set where a pair starts at p[i] (p[0..16] is read). "|" 0x20
// folds upper-case letters onto lower case; no other byte folds onto a
// letter of a pair.
uint32_t PairLanesPortable(const char* p) {
  Bytes a, b;
  std::memcpy(&a, p, 16);
  std::memcpy(&b, p + 1, 16);
  a |= 0x20;
  b |= 0x20;
  const Bytes hit = PairsOf(a, b, std::make_index_sequence<kKeyWordCount>());
  uint32_t lanes = 0;
  for (int i = 0; i < 16; ++i) lanes |= uint32_t(hit[i] & 1) << i;
  return lanes;
}

#if defined(__x86_64__)
// The same test with nibble tables (four byte shuffles per block, whatever
// the number of pairs): a lane is set when both bytes' nibbles are in one
// bucket's tables. That admits some other pairs too; KeyWordsAt rejects
// them.
struct NibbleTables {
  std::array<uint8_t, 16> lo0{}, hi0{}, lo1{}, hi1{};
};
constexpr NibbleTables MakeNibbleTables() {
  NibbleTables n;
  for (const KeyWord& k : kKeyWords) {
    const auto a = uint8_t(k.word[k.pairAt]), b = uint8_t(k.word[k.pairAt + 1]);
    const auto bit = uint8_t(1u << k.bucket);
    n.lo0[a & 15] |= bit;
    n.hi0[a >> 4] |= bit;
    n.lo1[b & 15] |= bit;
    n.hi1[b >> 4] |= bit;
  }
  return n;
}
constexpr NibbleTables kNibbles = MakeNibbleTables();

__attribute__((target("ssse3"))) uint32_t PairLanesShuffled(const char* p) {
  const __m128i fold = _mm_set1_epi8(0x20), low = _mm_set1_epi8(0x0F);
  const __m128i lo0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.lo0.data()));
  const __m128i hi0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.hi0.data()));
  const __m128i lo1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.lo1.data()));
  const __m128i hi1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.hi1.data()));
  const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), fold);
  const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), fold);
  const __m128i m0 = _mm_and_si128(_mm_shuffle_epi8(lo0, _mm_and_si128(a, low)),
                                   _mm_shuffle_epi8(hi0, _mm_and_si128(_mm_srli_epi16(a, 4), low)));
  const __m128i m1 = _mm_and_si128(_mm_shuffle_epi8(lo1, _mm_and_si128(b, low)),
                                   _mm_shuffle_epi8(hi1, _mm_and_si128(_mm_srli_epi16(b, 4), low)));
  const __m128i hit = _mm_and_si128(m0, m1);
  return uint32_t(~_mm_movemask_epi8(_mm_cmpeq_epi8(hit, _mm_setzero_si128()))) & 0xFFFF;
}

// Thirty-two positions at a time (the shuffles work on each half with the
// same tables).
__attribute__((target("avx2"))) uint32_t PairLanesWide(const char* p) {
  const __m256i fold = _mm256_set1_epi8(0x20), low = _mm256_set1_epi8(0x0F);
  const __m256i lo0 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.lo0.data())));
  const __m256i hi0 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.hi0.data())));
  const __m256i lo1 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.lo1.data())));
  const __m256i hi1 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.hi1.data())));
  const __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), fold);
  const __m256i b = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)), fold);
  const __m256i m0 = _mm256_and_si256(_mm256_shuffle_epi8(lo0, _mm256_and_si256(a, low)),
                                      _mm256_shuffle_epi8(hi0, _mm256_and_si256(_mm256_srli_epi16(a, 4), low)));
  const __m256i m1 = _mm256_and_si256(_mm256_shuffle_epi8(lo1, _mm256_and_si256(b, low)),
                                      _mm256_shuffle_epi8(hi1, _mm256_and_si256(_mm256_srli_epi16(b, 4), low)));
  const __m256i hit = _mm256_and_si256(m0, m1);
  return ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, _mm256_setzero_si256())));
}
#endif


// Blocks of W positions (W + 1 bytes read each): a text shorter than one
// block is copied into a zeroed one; the last block of a longer text
// overlaps the one before it, its lanes before the overlap left out.
constexpr uint32_t kAllKinds = kCodeWord | kSecretNameWord | kPrepareWord;

template <size_t W, uint32_t (*PairLanes)(const char*)>
uint32_t Scan(std::string_view t) {
  const size_t n = t.size();
  if (n < 2) return 0;
  if (n < W + 1) {
    char block[W + 1] = {};
    std::memcpy(block, t.data(), n);
    const uint32_t lanes = PairLanes(block);
    return lanes == 0 ? 0 : KeyWordsInLanes(t, 0, lanes, 0);
  }
  uint32_t kinds = 0;
  size_t i = 0;
  for (; i + W + 1 <= n && kinds != kAllKinds; i += W) {
    const uint32_t lanes = PairLanes(t.data() + i);
    if (lanes != 0) kinds |= KeyWordsInLanes(t, i, lanes, i);
  }
  if (i + 1 < n && kinds != kAllKinds) {
    const size_t last = n - (W + 1);
    kinds |= KeyWordsInLanes(t, last, PairLanes(t.data() + last), i);
  }
  return kinds;
}

#if defined(__x86_64__)
enum class Path : uint8_t { kPortable, kShuffled, kWide };
Path BestPath() {
  static const Path best = __builtin_cpu_supports("avx2")    ? Path::kWide
                           : __builtin_cpu_supports("ssse3") ? Path::kShuffled
                                                             : Path::kPortable;
  return best;
}
#endif

}  // namespace

namespace detail {

uint32_t SecretWordsInPortable(std::string_view text) { return Scan<16, PairLanesPortable>(text); }

#if defined(__x86_64__)
bool HaveShuffle() { return BestPath() != Path::kPortable; }
bool HaveWideShuffle() { return BestPath() == Path::kWide; }
// Flattened: the scan and its block test are inlined into one function
// that may use the instructions, so that the test (and its constant
// tables) sits in the loop rather than behind a call per block.
__attribute__((target("ssse3"), flatten)) uint32_t SecretWordsInShuffled(std::string_view text) {
  return Scan<16, PairLanesShuffled>(text);
}
__attribute__((target("avx2"), flatten)) uint32_t SecretWordsInWideShuffled(std::string_view text) {
  return Scan<32, PairLanesWide>(text);
}
#else
bool HaveShuffle() { return false; }
bool HaveWideShuffle() { return false; }
uint32_t SecretWordsInShuffled(std::string_view text) { return SecretWordsInPortable(text); }
uint32_t SecretWordsInWideShuffled(std::string_view text) { return SecretWordsInPortable(text); }
#endif

}  // namespace detail

uint32_t SecretWordsIn(std::string_view text) {
#if defined(__x86_64__)
  switch (BestPath()) {
    case Path::kWide:
      return detail::SecretWordsInWideShuffled(text);
    case Path::kShuffled:
      return detail::SecretWordsInShuffled(text);
    case Path::kPortable:
      break;
  }
#endif
  return detail::SecretWordsInPortable(text);
}

bool IsSecretName(std::string_view name) {
  static constexpr std::string_view kParts[] = {"passw", "pwd", "secret", "token", "credential"};
  for (size_t i = 0; i < name.size(); ++i) {
    for (std::string_view part : kParts) {
      if (Lower(name[i]) == part[0] && StartsNoCase(name.substr(i), part)) return true;
    }
  }
  return false;
}

}  // namespace zq::agents::proto::mysql::sensitive

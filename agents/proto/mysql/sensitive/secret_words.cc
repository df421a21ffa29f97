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

// Each key word with the offset of three bytes in it that are rare in
// ordinary statements and data: they are looked for first, 16 or 32
// positions at a time, and only where they stand is the whole word
// compared. Three bytes rather than two: pairs such as "ok" (token), "od"
// (decode) or "rv" (servers) stand in data and in INTERVAL or products
// often enough to cost a check every few dozen bytes. The bucket groups the
// triples for the nibble tables below: triples whose nibbles would combine
// into frequent false hits are kept apart (chosen on sysbench, ORM, the
// bundled captures' and English text, where the tables then hit hardly more
// often than the triples themselves).
struct KeyWord {
  std::string_view word;
  size_t at;
  uint32_t kinds;
  uint8_t bucket;
};
constexpr uint32_t kNamed = kCodeWord | kSecretNameWord;
constexpr KeyWord kKeyWords[] = {
    // Names of secrets: passwords and their functions, columns, options
    // and variables; comment pairs; user variables.
    {"passw", 2, kNamed, 7},
    {"pwd", 0, kNamed, 7},
    {"secret", 1, kSecretNameWord, 0},
    {"token", 0, kSecretNameWord, 2},
    {"credential", 2, kSecretNameWord, 3},
    // Account statements and the schema of the account tables.
    {"identified", 4, kCodeWord, 6},
    {"mysql", 1, kCodeWord, 7},
    // Key functions: AES_ENCRYPT, DES_DECRYPT, ENCRYPT, ENCODE, DECODE,
    // KDF, the keyring functions.
    {"crypt", 2, kCodeWord, 5},
    {"encode", 1, kCodeWord, 0},
    {"decode", 1, kCodeWord, 0},
    {"kdf", 0, kCodeWord, 5},
    {"keyring", 1, kCodeWord, 2},
    // Connection strings of FEDERATED, CONNECT and SPIDER tables.
    {"connection", 1, kCodeWord, 1},
    {"option_list", 0, kCodeWord, 5},
    // Account tables named alone where the current database is unknown.
    {"servers", 2, kCodeWord, 6},
    {"global_priv", 8, kCodeWord, 6},
    {"slave_master_info", 1, kCodeWord, 0},
    {"authentication_string", 1, kCodeWord, 1},
    // Galera's state-transfer login.
    {"wsrep_sst_auth", 0, kCodeWord, 7},
    // Dynamic SQL.
    {"prepare", 2, kCodeWord | kPrepareWord, 4},
    {"execute", 1, kCodeWord, 3},
};
constexpr size_t kKeyWordCount = sizeof(kKeyWords) / sizeof(kKeyWords[0]);

// For each pair of lower-case letters, the key words (bit i: kKeyWords[i])
// whose three bytes start with it: a hit of the block test is checked
// against one entry, and the few false hits are mostly rejected there.
struct PairIndex {
  std::array<uint32_t, 26 * 26> words{};
};
constexpr PairIndex MakePairIndex() {
  PairIndex x;
  for (size_t i = 0; i < kKeyWordCount; ++i) {
    const KeyWord& k = kKeyWords[i];
    x.words[size_t(k.word[k.at] - 'a') * 26 + size_t(k.word[k.at + 1] - 'a')] |= 1u << i;
  }
  return x;
}
constexpr PairIndex kPairIndex = MakePairIndex();
static_assert(kKeyWordCount <= 32);
// Every triple lies inside its word and is three lower-case letters (so
// that the fold of upper case meets it and the index can hold it).
constexpr bool TriplesAreLetters() {
  for (const KeyWord& k : kKeyWords) {
    if (k.at + 3 > k.word.size() || k.bucket >= 8) return false;
    for (size_t j = 0; j < 3; ++j) {
      if (k.word[k.at + j] < 'a' || k.word[k.at + j] > 'z') return false;
    }
  }
  return true;
}
static_assert(TriplesAreLetters());

// The kinds of the key words whose three bytes stand at position p of t.
uint32_t KeyWordsAt(std::string_view t, size_t p) {
  const auto a = uint8_t((t[p] | 0x20) - 'a'), b = uint8_t((t[p + 1] | 0x20) - 'a');
  if (a >= 26 || b >= 26) return 0;
  uint32_t kinds = 0;
  for (uint32_t m = kPairIndex.words[size_t(a) * 26 + b]; m != 0; m &= m - 1) {
    const KeyWord& k = kKeyWords[std::countr_zero(m)];
    if (p >= k.at && StartsNoCase(t.substr(p - k.at), k.word)) kinds |= k.kinds;
  }
  return kinds;
}

// The kinds of key words whose three bytes start at the lanes set in `lanes`
// (bit i: position at + i of t); lanes before `from` are left out.
uint32_t KeyWordsInLanes(std::string_view t, size_t at, uint32_t lanes, size_t from) {
  uint32_t kinds = 0;
  for (; lanes != 0; lanes &= lanes - 1) {
    const size_t p = at + size_t(std::countr_zero(lanes));
    if (p >= from && p + 2 < t.size()) kinds |= KeyWordsAt(t, p);
  }
  return kinds;
}

// The portable block test: the triples compared lane by lane.
using Bytes = uint8_t __attribute__((vector_size(16)));

// Byte J of key word I's triple, as compile-time constants: the test is
// unrolled into compares with constant vectors (a loop over the table
// would broadcast each byte at run time, twenty times slower).
template <size_t I, size_t J>
constexpr uint8_t kByte = uint8_t(kKeyWords[I].word[kKeyWords[I].at + J]);

template <size_t... I>
Bytes TriplesOf(Bytes a, Bytes b, Bytes c, std::index_sequence<I...>) {
  return ((Bytes((a == kByte<I, 0>) & (b == kByte<I, 1>) & (c == kByte<I, 2>))) | ...);
}

// Bit i set where a triple starts at p[i] (p[0..17] is read). "|" 0x20
// folds upper-case letters onto lower case; no other byte folds onto a
// letter of a triple.
uint32_t TripleLanesPortable(const char* p) {
  Bytes a, b, c;
  std::memcpy(&a, p, 16);
  std::memcpy(&b, p + 1, 16);
  std::memcpy(&c, p + 2, 16);
  a |= 0x20;
  b |= 0x20;
  c |= 0x20;
  const Bytes hit = TriplesOf(a, b, c, std::make_index_sequence<kKeyWordCount>());
  uint32_t lanes = 0;
  for (int i = 0; i < 16; ++i) lanes |= uint32_t(hit[i] & 1) << i;
  return lanes;
}

#if defined(__x86_64__)
// The same test with nibble tables (six byte shuffles per block, whatever
// the number of words): a lane is set when all three bytes' nibbles are in
// one bucket's tables. That admits some other triples too; KeyWordsAt
// rejects them.
struct NibbleTables {
  std::array<std::array<uint8_t, 16>, 3> lo{}, hi{};
};
constexpr NibbleTables MakeNibbleTables() {
  NibbleTables n;
  for (const KeyWord& k : kKeyWords) {
    const auto bit = uint8_t(1u << k.bucket);
    for (size_t j = 0; j < 3; ++j) {
      const auto c = uint8_t(k.word[k.at + j]);
      n.lo[j][c & 15] |= bit;
      n.hi[j][c >> 4] |= bit;
    }
  }
  return n;
}
constexpr NibbleTables kNibbles = MakeNibbleTables();

// The buckets whose tables for byte J of a triple hold both nibbles of
// each byte of p[J..J+16), folded (lanes of no bucket are zero). J is a
// constant, so the tables are loads from fixed places that the scan's
// loop keeps in registers.
template <size_t J>
__attribute__((target("ssse3"))) __m128i BucketsOf(const char* p) {
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m128i v = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + J)), _mm_set1_epi8(0x20));
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.lo[J].data()));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.hi[J].data()));
  return _mm_and_si128(_mm_shuffle_epi8(lo, _mm_and_si128(v, low)),
                       _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi16(v, 4), low)));
}

__attribute__((target("ssse3"))) uint32_t TripleLanesShuffled(const char* p) {
  const __m128i hit = _mm_and_si128(_mm_and_si128(BucketsOf<0>(p), BucketsOf<1>(p)), BucketsOf<2>(p));
  return uint32_t(~_mm_movemask_epi8(_mm_cmpeq_epi8(hit, _mm_setzero_si128()))) & 0xFFFF;
}

// Thirty-two positions at a time (the shuffles work on each half with the
// same tables).
template <size_t J>
__attribute__((target("avx2"))) __m256i WideBucketsOf(const char* p) {
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i v =
      _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + J)), _mm256_set1_epi8(0x20));
  const __m256i lo =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.lo[J].data())));
  const __m256i hi =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.hi[J].data())));
  return _mm256_and_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(v, low)),
                          _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
}

__attribute__((target("avx2"))) uint32_t TripleLanesWide(const char* p) {
  const __m256i hit = _mm256_and_si256(_mm256_and_si256(WideBucketsOf<0>(p), WideBucketsOf<1>(p)), WideBucketsOf<2>(p));
  return ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, _mm256_setzero_si256())));
}
#endif


// Blocks of W positions (W + 2 bytes read each): a text shorter than one
// block is copied into a zeroed one; the last block of a longer text
// overlaps the one before it, its lanes before the overlap left out.
constexpr uint32_t kAllKinds = kCodeWord | kSecretNameWord | kPrepareWord;

template <size_t W, uint32_t (*TripleLanes)(const char*)>
uint32_t Scan(std::string_view t) {
  const size_t n = t.size();
  if (n < 3) return 0;
  if (n < W + 2) {
    char block[W + 2] = {};
    std::memcpy(block, t.data(), n);
    const uint32_t lanes = TripleLanes(block);
    return lanes == 0 ? 0 : KeyWordsInLanes(t, 0, lanes, 0);
  }
  uint32_t kinds = 0;
  size_t i = 0;
  for (; i + W + 2 <= n && kinds != kAllKinds; i += W) {
    const uint32_t lanes = TripleLanes(t.data() + i);
    if (lanes != 0) kinds |= KeyWordsInLanes(t, i, lanes, i);
  }
  if (i + 2 < n && kinds != kAllKinds) {
    const size_t last = n - (W + 2);
    kinds |= KeyWordsInLanes(t, last, TripleLanes(t.data() + last), i);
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

uint32_t SecretWordsInPortable(std::string_view text) { return Scan<16, TripleLanesPortable>(text); }

#if defined(__x86_64__)
bool HaveShuffle() { return BestPath() != Path::kPortable; }
bool HaveWideShuffle() { return BestPath() == Path::kWide; }
// Flattened: the scan and its block test are inlined into one function
// that may use the instructions, so that the test (and its constant
// tables) sits in the loop rather than behind a call per block.
__attribute__((target("ssse3"), flatten)) uint32_t SecretWordsInShuffled(std::string_view text) {
  return Scan<16, TripleLanesShuffled>(text);
}
__attribute__((target("avx2"), flatten)) uint32_t SecretWordsInWideShuffled(std::string_view text) {
  return Scan<32, TripleLanesWide>(text);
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

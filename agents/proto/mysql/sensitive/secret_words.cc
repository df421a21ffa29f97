#include "agents/proto/mysql/sensitive/secret_words.h"
#include "agents/proto/mysql/sensitive/text_case.h"

#include <bit>
#include <cstring>

namespace zq::agents::proto::mysql::sensitive {
namespace {

// Each key word with the offset of a byte pair in it that is rare in
// ordinary statements: the pairs are looked for first, sixteen positions
// at a time, and only where one stands is the whole word compared.
struct KeyWord {
  std::string_view word;
  size_t pairAt;
  uint32_t kinds;
};
constexpr uint32_t kNamed = kCodeWord | kSecretNameWord;
constexpr KeyWord kKeyWords[] = {
    // Names of secrets: passwords and their functions, columns, options
    // and variables; comment pairs; user variables.
    {"passw", 3, kNamed},
    {"pwd", 0, kNamed},
    {"secret", 2, kNamed},
    {"token", 1, kNamed},
    {"credential", 0, kNamed},
    // Account statements and the schema of the account tables.
    {"identified", 5, kCodeWord},
    {"mysql", 2, kCodeWord},
    // Key functions: AES_ENCRYPT, DES_DECRYPT, ENCRYPT, ENCODE, DECODE,
    // KDF, the keyring functions.
    {"crypt", 3, kCodeWord},
    {"encode", 3, kCodeWord},
    {"decode", 3, kCodeWord},
    {"kdf", 0, kCodeWord},
    {"keyring", 2, kCodeWord},
    // Connection strings of FEDERATED, CONNECT and SPIDER tables.
    {"connection", 2, kCodeWord},
    {"option_list", 1, kCodeWord},
    // Account tables named alone where the current database is unknown.
    {"servers", 2, kCodeWord},
    {"global_priv", 9, kCodeWord},
    {"slave_master_info", 2, kCodeWord},
    {"authentication_string", 0, kCodeWord},
    // Galera's state-transfer login.
    {"wsrep_sst_auth", 1, kCodeWord},
    // Dynamic SQL.
    {"prepare", 2, kCodeWord | kPrepareWord},
    {"execute", 1, kCodeWord},
};

// The kinds of the key words that take their pair from position p of t.
uint32_t KeyWordsAt(std::string_view t, size_t p) {
  const char a = char(t[p] | 0x20), b = char(t[p + 1] | 0x20);
  uint32_t kinds = 0;
  for (const KeyWord& k : kKeyWords) {
    if (k.word[k.pairAt] != a || k.word[k.pairAt + 1] != b || p < k.pairAt) continue;
    if (StartsNoCase(t.substr(p - k.pairAt), k.word)) kinds |= k.kinds;
  }
  return kinds;
}

using Bytes = uint8_t __attribute__((vector_size(16)));

// A lane mask (0xFF where a pair starts) of the sixteen positions from
// p[0] (p[0..16] is read). "|" 0x20 folds upper-case letters onto lower
// case; no other byte folds onto a letter of a pair.
Bytes PairsInBlock(const char* p) {
  Bytes a, b;
  std::memcpy(&a, p, 16);
  std::memcpy(&b, p + 1, 16);
  a |= 0x20;
  b |= 0x20;
  Bytes hit = {};
  for (const KeyWord& k : kKeyWords) {
    hit |= Bytes((a == uint8_t(k.word[k.pairAt])) & (b == uint8_t(k.word[k.pairAt + 1])));
  }
  return hit;
}

// The kinds of key words whose pairs start at the hit lanes, lane 0 being
// position `at` of t; lanes before `from` are left out.
uint32_t KeyWordsInHits(std::string_view t, size_t at, Bytes hit, size_t from) {
  uint64_t lanes[2];
  std::memcpy(lanes, &hit, 16);
  uint32_t kinds = 0;
  for (int half = 0; half < 2; ++half) {
    uint64_t m = lanes[half];
    while (m != 0) {
      const int lane = std::countr_zero(m) / 8;
      m &= ~(uint64_t(0xFF) << (lane * 8));
      const size_t p = at + size_t(half) * 8 + size_t(lane);
      if (p >= from && p + 1 < t.size()) kinds |= KeyWordsAt(t, p);
    }
  }
  return kinds;
}

constexpr uint32_t kAllKinds = kCodeWord | kSecretNameWord | kPrepareWord;

}  // namespace

uint32_t SecretWordsIn(std::string_view t) {
  const size_t n = t.size();
  if (n < 2) return 0;
  uint32_t kinds = 0;
  if (n < 17) {
    char block[17] = {};
    std::memcpy(block, t.data(), n);
    const Bytes hit = PairsInBlock(block);
    uint64_t lanes[2];
    std::memcpy(lanes, &hit, 16);
    return (lanes[0] | lanes[1]) == 0 ? 0 : KeyWordsInHits(t, 0, hit, 0);
  }
  size_t i = 0;
  for (; i + 17 <= n && kinds != kAllKinds; i += 16) {
    const Bytes hit = PairsInBlock(t.data() + i);
    uint64_t lanes[2];
    std::memcpy(lanes, &hit, 16);
    if ((lanes[0] | lanes[1]) != 0) kinds |= KeyWordsInHits(t, i, hit, i);
  }
  if (i + 1 < n && kinds != kAllKinds) {
    // The last block overlaps the one before it; its lanes before i were
    // looked at there.
    const size_t last = n - 17;
    const Bytes hit = PairsInBlock(t.data() + last);
    kinds |= KeyWordsInHits(t, last, hit, i);
  }
  return kinds;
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

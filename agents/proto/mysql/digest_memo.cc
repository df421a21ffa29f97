/*
 * Keeps a per-thread, fixed-size cache from a statement shape key, under a stamp and a flag word,
 * to the digest results already computed for that shape. The top four bits of the key's hash pick
 * one of 16 sets of two slots. RememberDigest copies the results into the slot its set marks as
 * older and then marks the other slot. RecallDigest checks both slots of the set. On a match it
 * returns views into the slot and marks the other slot as older. A later RememberDigest on the
 * same thread can overwrite the bytes those views point at.
 */
#include "agents/proto/mysql/digest_memo.h"

#include <cstring>

namespace zq::agents::proto::mysql {
namespace {

using core::digest::kShapeKeyMax;
using core::digest::ShapeKey;

// Sixteen sets of two: a workload's handful of families rarely puts three
// in one set, where one slot each could have two alternate and miss every
// time.
constexpr size_t kSets = 16;
constexpr size_t kWays = 2;
constexpr size_t kVerbMax = 24;

// The key text is stored in full so that a match compares the text and not only the hash. All
// lengths fit in a byte, which the static_assert below checks.
struct Slot {
  uint64_t stamp;  // 0: empty (no shared settings value has stamp 0)
  uint64_t hash;
  uint64_t queryID;
  uint32_t flags;
  uint32_t secretWords;
  uint8_t keyLen, digestLen, verbLen;
  bool truncated, blacklist;
  char key[kShapeKeyMax];
  char digest[kShapeKeyMax];
  char verb[kVerbMax];
};

struct Set {
  Slot way[kWays];
  uint8_t older;  // the way a new shape replaces
};

static_assert(kShapeKeyMax <= 255, "lengths are kept in a byte");
static_assert(kSets == 16, "setOf takes the top four bits");

// Thread-local storage is zero-initialised, so every slot starts with stamp 0, meaning empty, and
// every set starts with way 0 as older.
thread_local Set t_sets[kSets];

// Takes the top four bits of the hash as the set index. For example, a hash of 0xA000000000000000
// lands in set 10.
Set& setOf(const ShapeKey& key) { return t_sets[key.hash >> 60]; }

// The cheap fields are compared first. The memcmp of the whole key then rules out two shapes whose
// hashes collide.
bool holds(const Slot& s, uint64_t stamp, uint32_t flags, const ShapeKey& key) {
  return s.stamp == stamp && s.hash == key.hash && s.flags == flags && s.keyLen == key.len &&
         std::memcmp(s.key, key.text, key.len) == 0;
}

}  // namespace

bool RecallDigest(uint64_t stamp, uint32_t flags, const ShapeKey& key, MemoDigest* out) {
  Set& set = setOf(key);
  for (size_t w = 0; w < kWays; ++w) {
    const Slot& s = set.way[w];
    if (!holds(s, stamp, flags, key)) continue;
    out->digest = std::string_view(s.digest, s.digestLen);
    out->verb = std::string_view(s.verb, s.verbLen);
    out->truncated = s.truncated;
    out->queryID = s.queryID;
    out->blacklist = s.blacklist;
    out->secretWords = s.secretWords;
    // Marks the other way as older, so the entry just used survives the next insert into this set.
    // A hit in way 0 sets older to 1.
    set.older = static_cast<uint8_t>(w ^ 1);
    return true;
  }
  return false;
}

void RememberDigest(uint64_t stamp, uint32_t flags, const ShapeKey& key, const MemoDigest& d) {
  // Stamp 0 is refused because it marks an empty slot. Oversized inputs are refused because they
  // would not fit the fixed arrays. Either way nothing is stored, and a later recall misses.
  if (stamp == 0 || key.len > kShapeKeyMax || d.digest.size() > kShapeKeyMax || d.verb.size() > kVerbMax) return;
  Set& set = setOf(key);
  const size_t w = set.older;
  // Flipping the mark after each insert means two new shapes in a row fill both ways instead of
  // one way twice.
  set.older = static_cast<uint8_t>(w ^ 1);
  Slot& s = set.way[w];
  s.stamp = stamp;
  s.hash = key.hash;
  s.flags = flags;
  s.keyLen = static_cast<uint8_t>(key.len);
  std::memcpy(s.key, key.text, key.len);
  s.digestLen = static_cast<uint8_t>(d.digest.size());
  // The copy is skipped for an empty view, whose data pointer may be null.
  if (!d.digest.empty()) std::memcpy(s.digest, d.digest.data(), d.digest.size());
  s.verbLen = static_cast<uint8_t>(d.verb.size());
  if (!d.verb.empty()) std::memcpy(s.verb, d.verb.data(), d.verb.size());
  s.truncated = d.truncated;
  s.queryID = d.queryID;
  s.blacklist = d.blacklist;
  s.secretWords = d.secretWords;
}

}  // namespace zq::agents::proto::mysql

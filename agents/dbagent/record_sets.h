// RecordSets: one generation of the query metrics task's statistics
// records: the five family sets (by query id), the database, user, caller
// and verb sets (by metric-name component) and the tag set (by scrubbed
// name and value), with caches from the events' raw texts to their records.
//
// The metrics task keeps two generations: the events of one second go into
// one while the other, handed to the sample writer at the last tick, is
// turned into metric points off the ingest path and handed back cleared.
//
// Each statement is added once, to the fold of its family and texts; the
// folds' sums are spread into the records they stand for before anyone
// reads the records (the tick, the minute's pruning, a clearing of the
// caches).
//
// Contract: records have stable addresses (node maps) until erased. The
// caches and the folds point into the sets of the same generation; anything
// that erases records clears the caches and the folds, and whoever clears
// them has spread the folds first. Not thread-safe: a generation belongs to
// one task at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/container/node_hash_map.h"
#include "agents/dbagent/family_stats.h"
#include "agents/dbagent/query_tag.h"
#include "agents/dbagent/tag_text.h"
#include "agents/dbagent/wrapping_sum.h"

namespace zq::agents::dbagent {

// Family sets, in the order they are written, with their name letters.
enum FamilySet : uint8_t { kQueries, kFetches, kExecutes, kPrepares, kCloses, kFamilySets };
inline constexpr std::array<char, kFamilySets> kFamilySetLetter = {'q', 'f', 'e', 'p', 'c'};

struct TagRecord {
  std::string name;   // scrubbed
  std::string value;  // scrubbed
  TagText nameTag, valueTag;  // the same, interned for the tag queue
  familyStats stats;
  bool fed = false;        // the pair went to the tag-rate detector,
  uint32_t fedSecond = 0;  // last in this second
};

// A resolved database/user/caller/verb text: its record (null for none) and
// the name its tag carries (interned: the tags of every statement view it).
struct DimensionRef {
  familyStats* record = nullptr;
  TagText tag;
};

// A resolved comment tag: its record (null when the scrubbed name or value
// is empty) and the scrubbed pair.
struct TagRef {
  TagRecord* record = nullptr;
};

// Everything an event's texts resolve to, cached by the texts together, so
// an event costs one lookup however many dimensions and tags it has.
struct EventDimensions {
  const DimensionRef* database = nullptr;  // null when switched off
  const DimensionRef* user = nullptr;
  const DimensionRef* caller = nullptr;
  const DimensionRef* verb = nullptr;
  absl::InlinedVector<TagRecord*, 4> tags;  // the comment tags with records (once resolved)
  bool explain = false;                     // tagged zqopts=sampleexplain
  bool anyTag = false;                      // the event has comment tags
  bool tagsResolved = false;                // `tags` is filled
};

// The sums of statements not yet spread into their records. The latency
// stream and the error list are not among them: what they answer depends
// on the order of the statements, so those go straight into the records.
struct FoldSums {
  uint64_t count = 0;
  WrappingSum duration;
  WrappingSum lockTime;
  uint64_t warnings = 0;
  uint64_t affectedRows = 0;
  uint64_t examinedRows = 0;
  uint64_t sentRows = 0;
  uint64_t noIndexFlag = 0;
  uint64_t noGoodIndexFlag = 0;
  uint64_t slowFlag = 0;
  uint64_t requestLen = 0;

  void Add(const FoldSums& o) {
    count += o.count;
    duration += o.duration;
    lockTime += o.lockTime;
    warnings += o.warnings;
    affectedRows += o.affectedRows;
    examinedRows += o.examinedRows;
    sentRows += o.sentRows;
    noIndexFlag += o.noIndexFlag;
    noGoodIndexFlag += o.noGoodIndexFlag;
    slowFlag += o.slowFlag;
    requestLen += o.requestLen;
  }
  void AddTo(familyStats& r) const;
};

// The statements of one family with one set of texts: the records they
// count in, resolved once, and what they added since the last spread.
struct EventFold {
  familyStats* family = nullptr;
  EventDimensions* dims = nullptr;
  FoldSums sums;        // for the totals, family, database, user, caller and verb records
  FoldSums taggedSums;  // for the comment tag records and the tagged totals
  bool pending = false;  // on RecordSets::pendingFolds
  bool tagsMade = false;  // `tags` is filled
  // The tags each statement hands to the tag queue, in order: db, user,
  // origin, then the comment tags.
  std::vector<QueryTag> tags;
};

// The hash of the folds' keys, made for every statement: short texts
// read eight bytes at a time, inline (absl's hash of a text this long is
// an out-of-line call costing about three times as much). The multiply
// folds each 16 bytes into the state through all 128 bits of the product;
// the seed, mixed into every 16 bytes, differs between processes (the
// address of a static, moved by address-space randomisation), as absl's
// does, so that texts from the wire cannot be chosen to collide.
struct FoldKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    const uint64_t seed = Seed();
    const char* p = s.data();
    size_t n = s.size();
    uint64_t h = seed ^ (n * kK0);
    for (; n > 16; n -= 16, p += 16) h = Mix(Load(p) ^ seed ^ kK1, Load(p + 8) ^ h);
    uint64_t a = 0, b = 0;
    if (n >= 8) {
      a = Load(p);
      b = Load(p + n - 8);
    } else if (n >= 4) {
      a = Load4(p);
      b = Load4(p + n - 4);
    } else if (n > 0) {
      a = (uint64_t{static_cast<unsigned char>(p[0])} << 16) |
          (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) | static_cast<unsigned char>(p[n - 1]);
    }
    return Mix(a ^ seed ^ kK1, b ^ h ^ kK2) ^ h;
  }

 private:
  static constexpr uint64_t kK0 = 0x9e3779b97f4a7c15ull;
  static constexpr uint64_t kK1 = 0xa0761d6478bd642full;
  static constexpr uint64_t kK2 = 0xe7037ed1a0b428dbull;
  static uint64_t Load(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static uint64_t Load4(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static uint64_t Mix(uint64_t a, uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  }
  static uint64_t Seed() {
    static const char anchor = 0;
    return reinterpret_cast<uintptr_t>(&anchor) * kK0;
  }
};

struct RecordSets {
  using FamilyMap = absl::node_hash_map<uint64_t, familyStats>;
  using NamedMap = absl::node_hash_map<std::string, familyStats>;
  using TagMap = absl::node_hash_map<std::string, TagRecord>;  // key: name '\0' value
  using DimensionCache = absl::node_hash_map<std::string, DimensionRef>;
  using TagCache = absl::flat_hash_map<std::string, TagRef>;  // key: raw name '\0' raw value
  // Node maps: the folds point at their entries.
  using EventCache = absl::node_hash_map<std::string, EventDimensions>;  // key: the texts, length-prefixed
  // key: family set, query id, the texts' key
  using FoldMap = absl::node_hash_map<std::string, EventFold, FoldKeyHash, std::equal_to<>>;

  std::array<FamilyMap, kFamilySets> families;
  NamedMap databases, users, callers, verbs;
  TagMap tags;

  DimensionCache databaseByText, userByText, callerByText, verbByText;
  TagCache tagByText;
  EventCache eventByTexts;
  FoldMap folds;
  std::vector<EventFold*> pendingFolds;  // folds with sums not yet spread

  bool FamiliesEmpty() const;
  size_t FamilyRecords() const;
  // Removes every record whose Count is 0, and the caches.
  void PruneIdle();
  // Removes every record and the caches.
  void Clear();
  void ClearTags();
  void ClearCaches();
  void ClearFolds();
};

}  // namespace zq::agents::dbagent

/*
 * Holds the per-second record maps of query metrics (families, databases, users, callers, verbs
 * and tags) together with their text caches and pending folds. PruneIdle drops the records whose
 * count stayed zero. Clear empties everything, and ClearTags empties only the tag side. Each of
 * them first clears the folds.
 */
#include "agents/dbagent/record_sets.h"

namespace zq::agents::dbagent {

namespace {

// TagRecord keeps its count inside stats, while the other record types hold Count directly, so the
// test picks the field at compile time.
template <class Map>
void EraseIdle(Map& m) {
  absl::erase_if(m, [](const auto& kv) {
    if constexpr (std::is_same_v<std::decay_t<decltype(kv.second)>, TagRecord>) {
      return kv.second.stats.Count == 0;
    } else {
      return kv.second.Count == 0;
    }
  });
}

}  // namespace

void FoldSums::AddTo(familyStats& r) const {
  r.Count += count;
  r.Duration += duration;
  r.LockTime += lockTime;
  r.Warnings += warnings;
  r.AffectedRows += affectedRows;
  r.ExaminedRows += examinedRows;
  r.SentRows += sentRows;
  r.NoIndexFlag += noIndexFlag;
  r.NoGoodIndexFlag += noGoodIndexFlag;
  r.SlowFlag += slowFlag;
  r.RequestLen += requestLen;
}

bool RecordSets::FamiliesEmpty() const {
  for (const auto& f : families) {
    if (!f.empty()) return false;
  }
  return true;
}

size_t RecordSets::FamilyRecords() const {
  size_t n = 0;
  for (const auto& f : families) n += f.size();
  return n;
}

// Only records with Count 0 go. Records counted since the last tick stay.
void RecordSets::PruneIdle() {
  ClearCaches();
  for (auto& f : families) EraseIdle(f);
  EraseIdle(verbs);
  EraseIdle(tags);
  EraseIdle(databases);
  EraseIdle(users);
  EraseIdle(callers);
}

void RecordSets::Clear() {
  ClearCaches();
  for (auto& f : families) f.clear();
  databases.clear();
  users.clear();
  callers.clear();
  verbs.clear();
  tags.clear();
}

// Database, user, caller and verb records keep their text caches here.
void RecordSets::ClearTags() {
  ClearFolds();
  eventByTexts.clear();
  tagByText.clear();
  tags.clear();
}

void RecordSets::ClearFolds() {
  folds.clear();
  pendingFolds.clear();
}

void RecordSets::ClearCaches() {
  ClearFolds();
  eventByTexts.clear();
  databaseByText.clear();
  userByText.clear();
  callerByText.clear();
  verbByText.clear();
  tagByText.clear();
}

}  // namespace zq::agents::dbagent

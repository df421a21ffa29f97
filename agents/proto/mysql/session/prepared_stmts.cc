/*
 * Keeps statement entries in map_ and their ids in usage_, ordered least to most recently used.
 * Each entry stores an iterator to its own node in usage_, so Register, Touch and Remove move or
 * erase that node directly instead of searching. lastPrepared_ is the target that Resolve gives
 * the alias id.
 */
#include "agents/proto/mysql/session/prepared_stmts.h"

namespace zq::agents::proto::mysql {

StmtInfo* PreparedStmts::Find(uint32_t id) {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : &it->second;
}

uint32_t PreparedStmts::Resolve(uint32_t id) const {
  return id == kLastPreparedStmt ? lastPrepared_ : id;
}

PreparedStmts::Eviction PreparedStmts::Register(uint32_t id, QueryDesc desc, bool fromPrepare, bool* reused) {
  Eviction ev;
  *reused = false;
  if (id == kLastPreparedStmt) return ev;  // an alias, never a real id
  if (fromPrepare) lastPrepared_ = id;
  auto it = map_.find(id);
  *reused = it != map_.end();
  if (*reused) {
    // splice relinks the node to the back without invalidating usageNode, so the entry's iterator
    // stays valid.
    usage_.splice(usage_.end(), usage_, it->second.usageNode);
    it->second.statement = std::move(desc);
    return ev;
  }
  // The empty check lets a limit of 0 still admit one entry. With limit 2 and ids 1 and 2 held,
  // registering 3 evicts 1 with lengthBefore 2.
  if (!usage_.empty() && usage_.size() >= limit_) {
    ev.evicted = true;
    ev.lengthBefore = usage_.size();
    ev.id = usage_.front();
    usage_.pop_front();
    auto old = map_.find(ev.id);
    if (old != map_.end()) {
      ev.queryID = old->second.statement.ID;
      map_.erase(old);
    }
    if (lastPrepared_ == ev.id && ev.id != id) lastPrepared_ = kLastPreparedStmt;
  }
  usage_.push_back(id);
  // prev(end) is the node just pushed, the one this entry owns.
  map_.emplace(id, StmtInfo{std::move(desc), std::prev(usage_.end())});
  return ev;
}

void PreparedStmts::Touch(StmtInfo& e) { usage_.splice(usage_.end(), usage_, e.usageNode); }

void PreparedStmts::Remove(uint32_t id) {
  auto it = map_.find(id);
  if (it == map_.end()) return;
  usage_.erase(it->second.usageNode);
  map_.erase(it);
  if (lastPrepared_ == id) lastPrepared_ = kLastPreparedStmt;
}

void PreparedStmts::Clear() {
  map_.clear();
  usage_.clear();
  lastPrepared_ = kLastPreparedStmt;
}

}  // namespace zq::agents::proto::mysql

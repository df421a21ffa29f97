// The per-connection registry of prepared statements: what is known of
// each statement id the server handed out on the connection, bounded by a
// least-recently-used limit.
//
// Contract:
// - Belongs to one connection's decoder state and is used only by the task
//   that decodes that connection; no locking.
// - Never holds more than max(limit, 1) entries (the limit is the
//   max-prep-stmts setting, given at construction): a registration of a
//   new id at the limit first evicts the least recently prepared or
//   executed statement, on the prepare reply and on the unknown-id path
//   alike. Registering an id that is already present replaces its entry
//   (its parameter types are forgotten) and counts as use.
// - Statement id 0xFFFFFFFF names the statement prepared last on the
//   connection (clients send it for an execute pipelined behind its
//   prepare); Resolve maps it, and it is never registered itself.
// - Entries' ParamTypes may share their bytes with execute renderers that
//   still live in query events; they are replaced, never modified.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/proto/mysql/codec/statement/param_types.h"
#include "agents/proto/query/shared_text.h"
#include "agents/proto/query/tag.h"

namespace zq::agents::proto::mysql {

inline constexpr uint32_t kLastPreparedStmt = 0xFFFFFFFF;
// The registered text of a statement whose prepared text was withheld as
// sensitive: its executes are never rebuilt (the values they carry would
// be the secrets).
inline constexpr std::string_view kWithheldPreparedText = "/**/";
// The digest of an execute (and of the statement registered for it) whose
// prepare the capture never saw.
inline constexpr std::string_view kUnknownStatement = "unknown prepared statement";

struct QueryDesc {
  uint64_t ID = 0;
  std::string Verb;
  std::vector<query::Tag> Tags;
  uint16_t NumParams = 0;
  statement::ParamTypes ParamTypes;
  query::SharedText Text;  // "/**/" for a withheld text; empty when the prepare was not seen
  bool Withheld() const { return Text == kWithheldPreparedText; }
};

struct StmtInfo {
  QueryDesc statement;
  std::list<uint32_t>::iterator usageNode;
  // Long data was sent for the statement and the connection no longer
  // holds it (long data of another statement came in between).
  bool longDataLost = false;
};

class PreparedStmts {
 public:
  struct Eviction {
    bool evicted = false;
    uint32_t id = 0;
    uint64_t queryID = 0;
    size_t lengthBefore = 0;
  };

  // `limit`: number of registered statements at which a new one evicts the
  // least recently used.
  explicit PreparedStmts(uint32_t limit) : limit_(limit) {}

  // Null when the id is not registered.
  StmtInfo* Find(uint32_t id);
  // Maps kLastPreparedStmt to the id prepared last (when there is one).
  uint32_t Resolve(uint32_t id) const;
  // Registers (or replaces) an entry; `fromPrepare` marks registrations by
  // a prepare reply, which become the "last prepared" statement. Reports
  // whether another entry was evicted to make room, and whether the id was
  // already present in *reused.
  Eviction Register(uint32_t id, QueryDesc desc, bool fromPrepare, bool* reused);
  // An execution counts as use.
  void Touch(StmtInfo& e);
  void Remove(uint32_t id);
  void Clear();
  size_t size() const { return map_.size(); }
  // Ids from least to most recently used (tests, diagnostics).
  const std::list<uint32_t>& usage() const { return usage_; }

 private:
  std::unordered_map<uint32_t, StmtInfo> map_;
  std::list<uint32_t> usage_;  // least recently used at the front
  uint32_t lastPrepared_ = kLastPreparedStmt;
  uint32_t limit_;
};

}  // namespace zq::agents::proto::mysql

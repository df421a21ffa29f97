// QueryCycle: what a connection state knows of the one request/response
// cycle in flight, and nothing else. The soft reset (a new request, a
// broken exchange) forgets it in two ways. The plain values
// (QueryCycleValues) get a fresh value assigned, so a field added there,
// public or private, is reset with the others without anyone remembering
// to; they are cheap to make (nothing to destroy). The statement's texts
// and handles (QueryCycleBuffers) are emptied in place instead, every one
// of them, the buffers keeping their capacity so that the next statement
// fills them without allocating.
//
// The connection's identity, handshake, protocol and transaction state,
// and the action and verb of the last statement, live outside: they
// outlive the cycle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/mysql/codec/server_packets.h"
#include "agents/proto/mysql/commands.h"
#include "agents/proto/mysql/codec/statement/renderer.h"
#include "agents/proto/mysql/watermark_secs.h"
#include "agents/proto/query/shared_text.h"
#include "agents/proto/query/tag.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::mysql {

// Where the walk of a query response stands.
enum class MySQLDecodeState : uint8_t { kStart = 0, kColumns = 1, kRows = 2, kDone = 3 };

struct QueryCycleBuffers {
  std::string queryText;
  std::string queryDigest;
  std::vector<query::Tag> queryTags;
  std::string preparingText;  // the text of a prepare, for its registry entry
  query::SharedText queryTextEmptyReason;
  std::unique_ptr<statement::Renderer> queryUncookedText;
};

class QueryCycleValues {
 public:
  MySQLProtocolCommand command = MySQLProtocolCommand::kNone;
  uint64_t queryID = 0;
  WatermarkSecs minRuntimeSecs;  // runtime watermark of the request in flight; 0 = none
  bool blacklist = false;
  bool eventSent = false;
  bool digestTruncated = false;
  bool hasMultiStatement = false;  // one more result of the same response follows
  // The statement's text is withheld because it may carry a secret (its
  // empty-text reason says so to the event's reader).
  bool textWithheld = false;
  // The response walk.
  MySQLDecodeState decodeState = MySQLDecodeState::kStart;
  tcp::stream::Offset decodeOffset;

  // What the server's replies say of the statement, summed over every
  // result of the response: the OK, EOF and ERR packets the walk decodes
  // (and the prepare reply) are taken here, so the rules are in one place.
  void TakeOk(const okPacket& ok) {
    queryWarnings_ += ok.warnings;
    queryFlags_ |= ok.statusFlags & kQueryFlagsMask;
    queryAffectedRows_ += ok.rowsAffected;
  }
  void TakeEof(const eofPacket& eof) {
    queryWarnings_ += eof.warnings;
    queryFlags_ |= eof.statusFlags & kQueryFlagsMask;
  }
  // The statement failed (the last error counts).
  void TakeErr(const errPacket& err) { queryError_ = err.code; }
  void TakePrepareOk(const PrepareOk& ok) { queryWarnings_ += ok.warnings; }
  uint64_t queryAffectedRows() const { return queryAffectedRows_; }
  uint32_t queryWarnings() const { return queryWarnings_; }
  uint16_t queryError() const { return queryError_; }
  uint16_t queryFlags() const { return queryFlags_; }

 private:
  uint64_t queryAffectedRows_ = 0;
  uint32_t queryWarnings_ = 0;
  uint16_t queryError_ = 0;
  uint16_t queryFlags_ = 0;
};

struct QueryCycle : QueryCycleBuffers, QueryCycleValues {};

}  // namespace zq::agents::proto::mysql

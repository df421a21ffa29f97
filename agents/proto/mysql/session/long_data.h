// Long data: COM_STMT_SEND_LONG_DATA sends the value of one parameter of a
// prepared statement ahead of its execute, in pieces of any size; the
// execute then carries no value for that parameter. The connection keeps
// the pieces of one statement, up to the execute payload limit, so the
// execute's text can be rebuilt from the bytes that were sent.
//
// LongData is the connection's keeper of those pieces. The session hands
// it the requests and asks it, at an execute, for what was sent. A piece
// that goes on in later segments is stepped over (and kept) by the
// session's request skip, so the calls that start or drop a piece are
// handed that skip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agents/proto/mysql/codec/statement/execute_params.h"
#include "agents/proto/mysql/session/exchange_step.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::mysql {

class PreparedStmts;
class Skips;

class LongData {
 public:
  // Distinct parameters kept per statement; more mark the data lost.
  static constexpr size_t kMaxParams = 64;

  // The COM_STMT_SEND_LONG_DATA request at r: kTaken when its header is
  // read and its data kept (within the limit) or stepped over, also in
  // later segments; kDrop when it is none. Long data of another statement
  // than the one kept replaces it (that statement is marked in
  // `registry`); more than `limit` bytes in all mark it lost.
  ExchangeStep Receive(tcp::stream::TcpReader& r, PreparedStmts& registry, Skips& skips, size_t limit);

  // Long data was sent for `stmt` and is kept.
  bool HeldFor(uint32_t stmt) const { return active_ && stmt_ == stmt; }
  // More was sent than is kept: the execute's text cannot be rebuilt.
  bool overflow() const { return overflow_; }
  // Kept and announced bytes, of every parameter.
  size_t bytes() const { return bytes_; }
  // The kept values, handed to an execute; nothing is kept afterwards.
  statement::LongDataValues Take();
  // Forgets what is kept (of `stmt` only, when given); the bytes still to
  // come of a piece are no longer kept anywhere.
  void Drop(Skips& skips);
  void Drop(uint32_t stmt, Skips& skips);

 private:
  // The value of `param` of `stmt` that the next piece extends. Null when
  // no more parameters are kept.
  statement::LongDataValue* Slot(uint32_t stmt, uint16_t param, PreparedStmts& registry);
  void Clear() { *this = LongData{}; }

  bool active_ = false;
  uint32_t stmt_ = 0;
  bool overflow_ = false;
  size_t bytes_ = 0;
  std::vector<statement::LongDataValue> params_;
};

}  // namespace zq::agents::proto::mysql

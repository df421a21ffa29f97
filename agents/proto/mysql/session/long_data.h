// Long data: COM_STMT_SEND_LONG_DATA sends the value of one parameter of a
// prepared statement ahead of its execute, in pieces of any size; the
// execute then carries no value for that parameter. The connection keeps
// the pieces of one statement, up to the execute payload limit, so the
// execute's text can be rebuilt from the bytes that were sent.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agents/proto/mysql/codec/statement/execute_params.h"

namespace zq::agents::proto::mysql {

class PreparedStmts;

struct PendingLongData {
  // Distinct parameters kept per statement; more mark the data lost.
  static constexpr size_t kMaxParams = 64;

  bool active = false;
  uint32_t stmt = 0;
  // More was sent than is kept: the execute's text cannot be rebuilt.
  bool overflow = false;
  size_t bytes = 0;  // kept and announced bytes, of every parameter
  std::vector<statement::LongDataValue> params;

  // The value of `param` of `stmt` that the next piece extends; long data
  // of another statement replaces what is kept (that statement is marked
  // in the registry). Null when no more parameters are kept.
  statement::LongDataValue* Slot(uint32_t stmt, uint16_t param, PreparedStmts& registry);
  // The kept values, handed to an execute of `stmt` (nothing for others).
  statement::LongDataValues Take();
  void Clear() { *this = PendingLongData{}; }
};

}  // namespace zq::agents::proto::mysql

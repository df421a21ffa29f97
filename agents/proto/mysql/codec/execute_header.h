// The fixed header of a COM_STMT_EXECUTE request.
//
// Behind the command byte come the statement id (4 bytes), the cursor
// flags (1) and the iteration count (4); the parameter block (NULL bitmap,
// types, values) fills the rest of the payload. Reading the header never
// reads the block: its length is what the packet announces beyond the
// header, so the caller decides whether the block is worth waiting for.
#pragma once

#include <cstdint>
#include <span>

#include "agents/proto/mysql/codec/byte_source.h"
#include "agents/proto/mysql/codec/errors.h"
#include "agents/proto/mysql/codec/framing.h"
#include "agents/proto/mysql/codec/wire.h"

namespace zq::agents::proto::mysql {

inline constexpr uint8_t kStmtExecuteCommand = 23;
// Command byte included.
inline constexpr uint32_t kExecuteHeaderLen = 10;

struct ExecuteHeader {
  uint32_t statementId = 0;  // as the client sent it (-1: the one just prepared)
  uint8_t cursorFlags = 0;
  uint32_t iterations = 0;
  uint32_t blockLen = 0;  // payload bytes behind the header
};

// The cursor types a client may ask for: none, read-only, for update,
// scrollable. They are values, not bits to combine.
inline bool ValidCursorFlags(uint8_t flags) { return flags == 0 || flags == 1 || flags == 2 || flags == 4; }

// Reads the header of the execute at r and leaves r at its parameter
// block. kNeedMore: the header is not readable yet. kNotThis: no execute,
// or a payload shorter than the header or longer than kMaxPayload.
// kUnexpectedValue: cursor flags of no known type, or an iteration count
// other than 1 (array binding, which the block's layout here does not
// describe). r stays where it was on any failure.
template <ByteSource S>
Errc ExtractExecuteHeader(S& r, ExecuteHeader* out) {
  uint8_t fixed[kExecuteHeaderLen];
  uint32_t rest = 0;
  S t = r;
  if (Errc e = extractPacketHdrExtraLen(t, std::span<uint8_t>(fixed), &rest); e != Errc::kOk) return e;
  if (fixed[0] != kStmtExecuteCommand) return Errc::kNotThis;
  ExecuteHeader h;
  h.statementId = LoadLe32(fixed + 1);
  h.cursorFlags = fixed[5];
  h.iterations = LoadLe32(fixed + 6);
  h.blockLen = rest;
  if (!ValidCursorFlags(h.cursorFlags) || h.iterations != 1) return Errc::kUnexpectedValue;
  *out = h;
  r = t;
  return Errc::kOk;
}

}  // namespace zq::agents::proto::mysql

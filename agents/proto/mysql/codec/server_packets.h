// The server's OK, ERR and EOF packets, the COM_STMT_PREPARE reply and the
// greeting, parsed from payload bytes the caller holds (header excluded).
//
// These are the pure halves of the reader-level Extract* functions: they
// never read past the span and never allocate; string fields are views into
// the span and live as long as it does.
#pragma once

#include <cstdint>
#include <string_view>

#include "agents/proto/mysql/codec/errors.h"
#include "agents/proto/mysql/codec/wire.h"

namespace zq::agents::proto::mysql {

inline constexpr uint16_t kServerMoreResultsExists = 0x0008;
// Status bits an event keeps: no good index used, no index used, was slow.
inline constexpr uint16_t kQueryFlagsMask = 0x0830;

struct okPacket {
  uint64_t rowsAffected = 0;
  uint64_t lastInsertId = 0;
  uint16_t statusFlags = 0;
  uint16_t warnings = 0;
};

struct errPacket {
  uint16_t code = 0;
  std::string_view state;    // five SQL-state characters, empty without the "#" marker
  std::string_view message;  // view into the payload
};

struct eofPacket {
  uint16_t statusFlags = 0;
  uint16_t warnings = 0;
};

// OK fields behind the header byte `header`: 0x00 for an OK packet, 0xFE for
// the OK packet that ends a result set when CLIENT_DEPRECATE_EOF is in use.
// Needs a payload of at least 7 bytes whose fields lie inside it.
Errc ParseOkPayload(Bytes payload, okPacket* out, uint8_t header = 0x00);

// Needs at least 9 bytes, first 0xFF. With a "#" marker the state must be
// five digits or capitals; without one only codes 1129 and 1130 pass. 1129
// must mention "blocked", 1130 "not allowed to connect". Failures are
// kEndOfInput, matching the reader-level contract.
Errc ParseErrPayload(Bytes payload, errPacket* out);

// Needs at least 5 bytes, first 0xFE: warnings then status flags.
Errc ParseEofPayload(Bytes payload, eofPacket* out);

struct PrepareOk {
  uint32_t statementId = 0;
  uint16_t params = 0;
  uint16_t columns = 0;
  uint16_t warnings = 0;
};
// Exactly 12 bytes, first 0x00, filler byte 9 zero; else kCorruptPayload.
Errc ParsePrepareOkPayload(Bytes payload, PrepareOk* out);

enum class MySQLHandshakeType : uint8_t {
  kNone = 0,
  kV9 = 9,
  kV10 = 10,
  kHostNotAllowed = 254,  // ERR 1130
  kHostBlocked = 255,     // ERR 1129
};

struct Greeting {
  MySQLHandshakeType type = MySQLHandshakeType::kNone;
  uint32_t connectionId = 0;
  bool ssl = false;
};
// The server's first packet. Payloads of 6 bytes or fewer are no greeting.
Greeting ParseGreetingPayload(Bytes payload);

}  // namespace zq::agents::proto::mysql

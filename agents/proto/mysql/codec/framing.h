// Framing MySQL packets out of one direction of a captured connection.
//
// Contract (every function): a call that fails - not enough bytes buffered
// (Errc::kEndOfInput) or bytes that are not what was expected (any other
// Errc) - leaves the reader where it was; a call that succeeds leaves it
// just behind what it consumed. "Readable" means the reader's readable run
// from its position. Every announced length is checked against the bytes
// the packet really has before anything is read, copied or allocated;
// headers announcing more than kMaxPayload bytes are malformed.
//
// Peeks and skips use small fixed buffers and never allocate; only the
// functions returning owned bytes (ExtractPacket, ExtractPacketDetailed,
// the C/Pascal strings) copy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agents/proto/mysql/codec/errors.h"
#include "agents/proto/mysql/codec/server_packets.h"
#include "agents/proto/mysql/codec/wire.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::mysql {

using tcp::stream::TcpReader;

// The class of a server packet by its first payload byte.
enum class MySQLPacketType : uint8_t {
  kOk = 0,
  kOther = 1,       // result-set header or row
  kLocalInfile = 251,
  kEof = 254,       // 0xFE with a payload below 9 bytes
  kErr = 255,
};

// Reads the header and the first first.size() payload bytes into `first`;
// *rest is the payload still to come. Fails when fewer than 4 + n bytes are
// readable or the announced length is below n or above kMaxPayload.
Errc extractPacketHdrExtraLen(TcpReader& r, std::span<uint8_t> first, uint32_t* rest);

// The whole payload of the next packet; empty when the packet is not
// wholly readable or is malformed.
std::vector<uint8_t> ExtractPacket(TcpReader& r);

// The whole payload, checked in this order: kEndOfInput without a header;
// kPayloadInvalidLength for length 0 (or above kMaxPayload);
// kPayloadTooLong when maxLength != 0 and the length exceeds it; without
// allowTrailing the readable bytes behind the header must be exactly the
// payload: fewer give kEndOfInput, more give kTrailingBytes (with the
// payload length and surplus in *want / *surplus when given).
Errc ExtractPacketDetailed(TcpReader& r, bool allowTrailing, uint32_t maxLength,
                           std::vector<uint8_t>* payload, uint32_t* want = nullptr,
                           uint32_t* surplus = nullptr);
std::string TrailingBytesText(uint32_t want, uint32_t surplus);

// Whether header and payload are wholly readable. Never moves.
bool HasPacket(const TcpReader& r);
// The payload length of the next packet when it is wholly readable (and
// well formed); nullopt otherwise. Never moves.
std::optional<uint32_t> WholePacketLen(const TcpReader& r);
// Skips one whole packet and returns its payload length; 0 (no move) when
// it is not wholly readable. An empty payload is skipped and also gives 0.
uint32_t SkipPacket(TcpReader& r);
// Skips n whole packets or none (kEndOfInput, reader restored).
Errc SkipPackets(TcpReader& r, uint64_t n);

// The first payload byte of the next packet; kEndOfInput with fewer than 5
// readable bytes. Never moves.
Errc PeekPktCommand(const TcpReader& r, uint8_t* command);
Errc RawPeekPktType(const TcpReader& r, uint8_t* first);
Errc PeekPktType(const TcpReader& r, MySQLPacketType* type);

Errc ExtractLengthEncodedInteger(TcpReader& r, uint64_t* value);
std::optional<std::string> extractCString(TcpReader& r);
std::optional<std::string> extractPascalString(TcpReader& r);
// The prefix up to the first zero byte; nullopt (end of input) without one.
std::optional<std::span<const uint8_t>> CutAtZero(std::span<const uint8_t> bytes);

// OK packet: first byte 0x00, wholly readable, payload of 7 or more bytes;
// consumes the whole packet (status text and session state are skipped).
Errc ExtractOkPacket(TcpReader& r, okPacket* ok);
// The OK packet that ends a result set under CLIENT_DEPRECATE_EOF: header
// byte 0xFE, OK fields behind it; consumes the whole packet.
Errc ExtractResultEndOkPacket(TcpReader& r, okPacket* ok);
// ERR packet (see ParseErrPayload); needs it wholly readable and consumes
// it. The message views `*storage`, which keeps at most the first
// kErrKeepBytes payload bytes: enough for any server message, bounded for
// hostile ones.
inline constexpr uint32_t kErrKeepBytes = 2048;
Errc ExtractErrPacket(TcpReader& r, errPacket* err, std::string* storage);
// EOF packet: payload of 5 or more bytes, first 0xFE; consumes the whole
// packet so the next packet starts aligned.
Errc ExtractEofPacket(TcpReader& r, eofPacket* eof);
// COM_STMT_PREPARE_OK: trailing bytes allowed, at most 12 payload bytes.
Errc ExtractPrepareOKPacket(TcpReader& r, PrepareOk* ok);
// COM_STMT_CLOSE request: trailing bytes allowed, at most 5 payload bytes;
// shorter gives kEndOfInput, another command byte kUnexpectedValue.
Errc extractPrepstmtCloseRequest(TcpReader& r, uint32_t* statementId);
// The server's first packet; consumed when it is a greeting, or an ERR
// that ExtractErrPacket accepts.
Greeting ExtractWelcomePacket(TcpReader& r);

// TLS records at the reader: 0 not a TLS record, 1 a record with more
// readable bytes behind it, 2 a record that ends exactly at the end of the
// readable bytes. Consumes the record it recognised.
int _isSslPacket(TcpReader& r);

}  // namespace zq::agents::proto::mysql

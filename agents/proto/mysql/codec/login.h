// Parsers of the client's login packets: the handshake response (protocol
// 4.1 and 3.20, SSL requests included) and the COM_CHANGE_USER request.
//
// Contract: each parser looks at one whole packet at the reader and
// consumes it only on success. kEndOfInput means "not this kind of packet
// (or not wholly buffered yet)"; any other Errc means the packet looked
// like one but is malformed, with the reason in *why (debug text only).
// Every length is checked against the packet before it is used; packets
// longer than kMaxLoginPacket are never taken for logins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/proto/mysql/codec/capabilities.h"
#include "agents/proto/mysql/codec/errors.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::mysql {

// User (32), authentication data (up to 0xFFFF under lenenc in practice),
// database (64), plugin name and connection attributes (10000) fit with
// room to spare.
inline constexpr uint32_t kMaxLoginPacket = 1 << 17;
inline constexpr uint64_t kMaxConnectAttrs = 10000;

// A user name as a login or a hint may name it: 1 to 32 characters (UTF-8),
// each from 32 to 0xFFFB.
bool ValidUserName(std::string_view s);

struct handshakeResponsePacket {
  std::string user;
  std::string database;
  MySQLCapabilityFlags capabilityFlags = 0;
  bool ssl = false;  // an SSL request: TLS follows
};

struct changeUserRequestPacket {
  std::string user;
  std::string database;
};

// `sslSeen`: some greeting offered SSL (a 32-byte packet with CLIENT_SSL is
// then an SSL request).
Errc ExtractHandshakeResponse(tcp::stream::TcpReader& r, bool sslSeen, handshakeResponsePacket* out,
                              std::string* why);
Errc ExtractChangeUserPacket(tcp::stream::TcpReader& r, changeUserRequestPacket* out, std::string* why);

}  // namespace zq::agents::proto::mysql

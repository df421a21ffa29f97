// Test support: bytes offered straight to a connection state, one
// message of one segment, at a capture time and from a client address the
// test chooses (Conversation fixes both), for tests whose outcome hangs on
// the clock or on the client's address.
#pragma once

#include <cstdint>
#include <string_view>

#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/testing/handshake.h"
#include "agents/proto/mysql/testing/streams.h"

namespace zq::agents::proto::mysql::testing {

// A client's IPv4 address as the capture keeps it (network byte order in
// a little-endian word) and its port.
struct ClientAddress {
  uint32_t addr = 0x0100007F;  // 127.0.0.1
  uint16_t port = 40000;
};

// 10.0.0.n.
constexpr uint32_t Ip10(uint8_t n) { return 0x0000000Au | uint32_t(n) << 24; }

// `bytes` as one segment of a request (from `client` to the server's port
// 3306) or of a response, captured at `ts`.
inline DecoderResponse Offer(MySQLConnectionState& s, bool request, const Buf& bytes, PacketTime ts,
                             ClientAddress client = {}) {
  tcp::stream::tcpStream stream;
  AddSegment(stream, bytes, request, ts);
  pcap::pkt::TcpPacket& p = stream.packets.back();
  const uint32_t server = 0x0200007F;
  p.SrcAddr0 = request ? client.addr : server;
  p.DstAddr0 = request ? server : client.addr;
  p.Source = request ? client.port : 3306;
  p.Dest = request ? 3306 : client.port;
  TcpReader r(&stream);
  return request ? s.OnRequest(ts, r) : s.OnResponse(ts, r);
}

// A connection logged in as `user` to `database` on server connection
// `connectionId`, from `client`, at `ts`: greeting, login and its OK.
inline void LogIn(MySQLConnectionState& s, uint32_t connectionId, std::string_view user, std::string_view database,
                  PacketTime ts, ClientAddress client = {}) {
  Offer(s, false, Greeting(false, "mysql_native_password", connectionId), ts, client);
  Offer(s, true, Login(kClientCaps, user, database), ts, client);
  Offer(s, false, LoginOk(), ts, client);
}

}  // namespace zq::agents::proto::mysql::testing

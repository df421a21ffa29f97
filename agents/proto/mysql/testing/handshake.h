// Test support: the packets that start a connection, as a MySQL 8 server
// and a 4.1 client send them, and the first exchange of a capture that
// began behind them.
#pragma once

#include <cstdint>
#include <string_view>

#include "agents/proto/mysql/codec/capabilities.h"
#include "agents/proto/mysql/testing/packets.h"

namespace zq::agents::proto::mysql::testing {

// A protocol-10 greeting of connection `connectionId`, offering TLS when
// `ssl`.
inline Buf Greeting(bool ssl, std::string_view plugin = "mysql_native_password", uint32_t connectionId = 42) {
  uint16_t caps = 0xF7FE & ~(ssl ? 0 : kCapSsl);
  if (ssl) caps |= kCapSsl;
  return Pkt(Cat({{10}, Z("8.0.36"), Le(connectionId, 4), Text("abcdefgh"), {0}, {uint8_t(caps), uint8_t(caps >> 8)},
                  {0x2D, 0x02, 0x00, 0xFF, 0xDF, 21}, Buf(10, 0), Text("ijklmnopqrst"), {0}, Z(plugin)}));
}

// A protocol-9 greeting (MySQL 3.22) of connection `connectionId`: no
// handshake response follows that the decoder reads.
inline Buf Protocol9Greeting(uint32_t connectionId) {
  return Pkt(Cat({{9}, Z("3.22.1"), Le(connectionId, 4), Z("scrambl")}));
}

// 4.1, secure connection, plugin authentication, a database at login; no
// compression.
inline constexpr uint32_t kClientCaps = 0x0001A68D | kCapPluginAuth | kCapPluginAuthLenencData;

// The client's login of `user` to `database`.
inline Buf Login(uint32_t caps = kClientCaps, std::string_view user = "app", std::string_view database = "shop") {
  return Pkt(Cat({Le(caps, 4), Le(1 << 24, 4), {45}, Buf(23, 0), Z(user), {20}, Buf(20, 'x'), Z(database),
                  Z("caching_sha2_password")}),
             1);
}

// The server's OK to the login.
inline Buf LoginOk() { return Pkt({0x00, 0, 0, 0x02, 0x00, 0, 0}, 2); }

// The first exchange a capture sees that began behind the login of a
// connection using the compressed protocol: a query and its OK, each in a
// stored frame. Before the handshake is over the decoder takes no frames,
// so it cannot place the request: the exchange gives no event, and its
// reply ends the handshake. The frames behind it tell the protocol.
inline Buf UnplacedRequest() { return Cat({{13, 0, 0, 0, 0, 0, 0}, Pkt(Cat({{3}, Text("SELECT 0")}))}); }
inline Buf UnplacedReply() { return Cat({{11, 0, 0, 1, 0, 0, 0}, Pkt({0x00, 0, 0, 0x02, 0x00, 0, 0}, 1)}); }

}  // namespace zq::agents::proto::mysql::testing

// Test support: the packets that start a connection, as a MySQL 8 server
// and a 4.1 client send them.
#pragma once

#include <cstdint>
#include <string_view>

#include "agents/proto/mysql/codec/capabilities.h"
#include "agents/proto/mysql/testing/packets.h"

namespace zq::agents::proto::mysql::testing {

// A protocol-10 greeting of connection 42, offering TLS when `ssl`.
inline Buf Greeting(bool ssl, std::string_view plugin = "mysql_native_password") {
  uint16_t caps = 0xF7FE & ~(ssl ? 0 : kCapSsl);
  if (ssl) caps |= kCapSsl;
  return Pkt(Cat({{10}, Z("8.0.36"), Le(42, 4), Text("abcdefgh"), {0}, {uint8_t(caps), uint8_t(caps >> 8)},
                  {0x2D, 0x02, 0x00, 0xFF, 0xDF, 21}, Buf(10, 0), Text("ijklmnopqrst"), {0}, Z(plugin)}));
}

// 4.1, secure connection, plugin authentication, a database at login; no
// compression.
inline constexpr uint32_t kClientCaps = 0x0001A68D | kCapPluginAuth | kCapPluginAuthLenencData;

// The client's login of `user` to database "shop".
inline Buf Login(uint32_t caps = kClientCaps, std::string_view user = "app") {
  return Pkt(Cat({Le(caps, 4), Le(1 << 24, 4), {45}, Buf(23, 0), Z(user), {20}, Buf(20, 'x'), Z("shop"),
                  Z("caching_sha2_password")}),
             1);
}

}  // namespace zq::agents::proto::mysql::testing

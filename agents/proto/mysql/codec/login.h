// Parsers of the client's login packets: the handshake response (protocol
// 4.1 and 3.20, SSL requests included) and the COM_CHANGE_USER request.
//
// Contract: the Parse* functions take one whole payload; the Extract*
// functions look at one whole packet at the source and consume it only on
// success. kNeedMore: the packet is not wholly readable yet; kNotThis: it
// is not this kind of packet; any other Errc: it looked like one but is
// malformed, with the reason in *why (debug text only). Every length is
// checked against the packet before it is used; packets longer than
// kMaxLoginPacket are never taken for logins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/mysql/codec/byte_source.h"
#include "agents/proto/mysql/codec/capabilities.h"
#include "agents/proto/mysql/codec/errors.h"
#include "agents/proto/mysql/codec/framing.h"
#include "agents/proto/mysql/codec/names.h"
#include "agents/proto/mysql/codec/wire.h"

namespace zq::agents::proto::mysql {

// User (32), authentication data (up to 0xFFFF under lenenc in practice),
// database (64), plugin name and connection attributes (10000) fit with
// room to spare.
inline constexpr uint32_t kMaxLoginPacket = 1 << 17;
inline constexpr uint64_t kMaxConnectAttrs = 10000;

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
// then an SSL request). `note`, when given, receives a debug remark about a
// packet that was read anyway (connection attributes without their flag),
// whatever the outcome.
Errc ParseHandshakeResponse(Bytes payload, bool sslSeen, handshakeResponsePacket* out, std::string* why,
                            std::string* note = nullptr);
Errc ParseChangeUserPayload(Bytes payload, changeUserRequestPacket* out, std::string* why);

namespace login_detail {

// The whole next packet's payload, when it is readable and short enough
// to be a login packet; *after is the source behind it.
template <ByteSource S>
Errc LoginPayload(const S& r, std::vector<uint8_t>* payload, S* after) {
  auto len = WholePacketLen(r);
  if (!len) return Errc::kNeedMore;
  if (*len == 0 || *len > kMaxLoginPacket) return Errc::kNotThis;
  *after = r;
  *payload = ExtractPacket(*after);
  return payload->empty() ? Errc::kNeedMore : Errc::kOk;
}

}  // namespace login_detail

template <ByteSource S>
Errc ExtractHandshakeResponse(S& r, bool sslSeen, handshakeResponsePacket* out, std::string* why,
                              std::string* note = nullptr) {
  std::vector<uint8_t> p;
  S after = r;
  if (Errc e = login_detail::LoginPayload(r, &p, &after); e != Errc::kOk) return e;
  if (Errc e = ParseHandshakeResponse(p, sslSeen, out, why, note); e != Errc::kOk) return e;
  r = after;
  return Errc::kOk;
}

template <ByteSource S>
Errc ExtractChangeUserPacket(S& r, changeUserRequestPacket* out, std::string* why) {
  std::vector<uint8_t> p;
  S after = r;
  if (Errc e = login_detail::LoginPayload(r, &p, &after); e != Errc::kOk) return e;
  if (Errc e = ParseChangeUserPayload(p, out, why); e != Errc::kOk) return e;
  r = after;
  return Errc::kOk;
}

}  // namespace zq::agents::proto::mysql

#include "agents/proto/mysql/codec/login.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "agents/proto/mysql/codec/framing.h"
#include "agents/proto/mysql/query_text.h"
#include "agents/proto/mysql/codec/str2hex.h"
#include "agents/proto/mysql/codec/wire.h"

namespace zq::agents::proto::mysql {

namespace {

constexpr std::string_view kNativePassword = "mysql_native_password";
constexpr size_t kMaxUserLen = 32;

// The capability flags as error texts show them: the hex digits of the
// bytes of their names.
std::string CapHex(MySQLCapabilityFlags f) {
  const std::string names = CapabilityNames(f);
  std::string out;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : names) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool Printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return uint8_t(c) >= 32 && uint8_t(c) <= 126; });
}

// Decodes one UTF-8 character; invalid sequences give U+FFFD.
uint32_t NextRune(std::string_view s, size_t* i) {
  const uint8_t c = uint8_t(s[*i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || *i + n > s.size()) {
    ++*i;
    return 0xFFFD;
  }
  uint32_t r = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const uint8_t cc = uint8_t(s[*i + k]);
    if ((cc >> 6) != 2) {
      ++*i;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  *i += n;
  return r;
}

// 1 to 32 characters, each from 32 to 0xFFFB.
bool ValidChangeUserName(std::string_view s) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size();) {
    const uint32_t r = NextRune(s, &i);
    if (r < 32 || r > 0xFFFB) return false;
    ++chars;
  }
  return chars >= 1 && chars <= kMaxUserLen;
}

// The whole next packet's payload, when it is readable and short enough
// to be a login packet.
bool LoginPayload(const tcp::stream::TcpReader& r, std::vector<uint8_t>* payload, tcp::stream::TcpReader* after) {
  auto len = WholePacketLen(r);
  if (!len || *len == 0 || *len > kMaxLoginPacket) return false;
  *after = r;
  *payload = ExtractPacket(*after);
  return !payload->empty();
}

Errc Protocol41(ByteCursor& c, MySQLCapabilityFlags caps, bool sslSeen, handshakeResponsePacket* out,
                std::string* why) {
  // Capabilities, maximum packet size, character set and 23 filler bytes.
  if (!c.Skip(32)) return Errc::kEndOfInput;
  if (sslSeen && (caps & kCapSsl) && c.remaining() == 0) {
    out->ssl = true;
    return Errc::kOk;
  }
  auto user = c.CString();
  if (!user || user->empty() || user->size() > kMaxUserLen) return Errc::kEndOfInput;
  if (caps & kCapPluginAuthLenencData) {
    auto n = c.LenEnc();
    if (!n || !c.Skip(*n)) return Errc::kEndOfInput;
  } else if (caps & kCapSecureConnection) {
    auto n = c.U8();
    if (!n || !c.Skip(*n)) return Errc::kEndOfInput;
  } else if (!c.CString()) {
    return Errc::kEndOfInput;
  }
  std::string db;
  if (caps & kCapConnectWithDb) {
    auto d = c.CString();
    if (!d) return Errc::kEndOfInput;
    if (d->empty()) {
      db = "null_database";
    } else if (!ValidDatabaseName(*d)) {
      *why = fmt::format("invalid database name {} user {} capFlags={}", str2hex(*d), str2hex(*user), CapHex(caps));
      return Errc::kCorruptPayload;
    } else {
      db = std::string(*d);
    }
  }
  if (!Printable(*user)) {
    if (user->size() == 1) return Errc::kEndOfInput;
    *why = fmt::format("invalid user name {} db=[{}] capFlags={}", str2hex(*user), db, CapHex(caps));
    return Errc::kCorruptPayload;
  }
  const std::string u(*user);
  if (c.remaining() > 0) {
    if (caps & kCapPluginAuth) {
      auto plugin = c.CString();
      if (!plugin) {
        *why = fmt::format("CAP_PLUGIN_AUTH EOF user=[{}] db=[{}] capFlags={}", u, db, CapHex(caps));
        return Errc::kCorruptPayload;
      }
      if (plugin->empty() && !c.CString()) {
        *why = fmt::format("CAP_PLUGIN_AUTH EOF2 user=[{}] db=[{}] capFlags={}", u, db, CapHex(caps));
        return Errc::kCorruptPayload;
      }
    } else if (c.remaining() >= kNativePassword.size() + 1 &&
               AsText(c.bytes.subspan(c.pos, kNativePassword.size())) == kNativePassword &&
               c.bytes[c.pos + kNativePassword.size()] == 0) {
      c.Skip(kNativePassword.size() + 1);
    }
  }
  if (c.remaining() > 0) {
    const size_t before = c.pos;
    auto n = c.LenEnc();
    if (!n || *n > kMaxConnectAttrs || *n > c.remaining()) {
      std::string err = "<nil>";
      if (!n) err = c.bytes[before] == 0xFB || c.bytes[before] == 0xFF ? "Unsupported - not RLEint" : "EOF";
      *why = fmt::format("CAP_CONNECT_ATTRS keysLen={} err=[{}] user=[{}] db=[{}] capFlags={}", n ? *n : 0, err, u,
                         db, CapHex(caps));
      return Errc::kCorruptPayload;
    }
    if ((caps & kCapConnectAttrs) == 0) {
      log::Debugf("Warning - CAP_CONNECT_ATTRS sent without flag set! remaining={} user=[{}] db=[{}] capFlags={}",
                 c.remaining(), u, db, CapHex(caps));
    }
    c.Skip(*n);
  }
  for (size_t i = 0; c.remaining() > 0; ++i) {
    const uint8_t z = *c.U8();
    if (z != 0) {
      *why = fmt::format("remaining={} i={} zero={}!=0 user=[{}] db=[{}] capFlags={}", c.remaining() + 1, i, z, u,
                         db, CapHex(caps));
      return Errc::kCorruptPayload;
    }
  }
  out->user = u;
  out->database = std::move(db);
  return Errc::kOk;
}

Errc Protocol320(ByteCursor& c, MySQLCapabilityFlags caps, handshakeResponsePacket* out, std::string* why) {
  if (caps == 0 || (caps & 0x4000) || (caps & 0x8000)) return Errc::kEndOfInput;
  c.Skip(5);
  auto user = c.CString();
  if (!user || user->empty() || user->size() > kMaxUserLen) return Errc::kEndOfInput;
  std::string db = "null_database";
  if (caps & kCapConnectWithDb) {
    if (!c.CString()) return Errc::kEndOfInput;  // the authentication response
    std::string_view rest = AsText(c.bytes.subspan(c.pos));
    if (auto z = rest.find('\0'); z != std::string_view::npos) rest = rest.substr(0, z);
    if (!ValidDatabaseName(rest)) {
      *why = fmt::format("invalid database name {} user {}", str2hex(rest), str2hex(*user));
      return Errc::kCorruptPayload;
    }
    db = std::string(rest);
  } else if (c.remaining() != 0) {
    return Errc::kEndOfInput;
  }
  out->user = std::string(*user);
  out->database = std::move(db);
  return Errc::kOk;
}

}  // namespace

Errc ExtractHandshakeResponse(tcp::stream::TcpReader& r, bool sslSeen, handshakeResponsePacket* out,
                              std::string* why) {
  std::vector<uint8_t> p;
  tcp::stream::TcpReader after;
  if (!LoginPayload(r, &p, &after) || p.size() < 5) return Errc::kEndOfInput;
  ByteCursor c{p};
  handshakeResponsePacket h;
  const uint32_t caps = LoadLe32(p.data());
  Errc e;
  if (caps & kCapProtocol41) {
    h.capabilityFlags = caps;
    e = Protocol41(c, caps, sslSeen, &h, why);
  } else {
    h.capabilityFlags = caps & 0xFFFF;
    e = Protocol320(c, caps & 0xFFFF, &h, why);
  }
  if (e != Errc::kOk) return e;
  *out = std::move(h);
  r = after;
  return Errc::kOk;
}

Errc ExtractChangeUserPacket(tcp::stream::TcpReader& r, changeUserRequestPacket* out, std::string* why) {
  std::vector<uint8_t> p;
  tcp::stream::TcpReader after;
  if (!LoginPayload(r, &p, &after) || p[0] != 17) return Errc::kEndOfInput;
  ByteCursor c{p, 1};
  auto user = c.CString();
  if (!user || !ValidChangeUserName(*user)) {
    *why = "invalid username " + str2hex(user ? *user : AsText(c.bytes.subspan(1)));
    return Errc::kCorruptPayload;
  }
  auto n = c.U8();
  if (!n || !c.Skip(*n)) {
    *why = "skipping hashed password";
    return Errc::kCorruptPayload;
  }
  auto d = c.CString();
  if (!d) {
    *why = "cannot read database";
    return Errc::kCorruptPayload;
  }
  std::string db = "null_database";
  if (!d->empty()) {
    if (!ValidDatabaseName(*d)) {
      *why = "invalid database name " + str2hex(*d);
      return Errc::kCorruptPayload;
    }
    db = std::string(*d);
  }
  const std::string_view rest = AsText(c.bytes.subspan(c.pos));
  if (rest.empty()) {
    *why = "cannot read auth method";
    return Errc::kCorruptPayload;
  }
  // The character set, then (with plugin authentication) the plugin's name
  // and the connection attributes: any plugin can change the user.
  if (rest.size() < 2) {
    *why = fmt::format("cannot read auth method remaining={}", rest.size());
    return Errc::kCorruptPayload;
  }
  out->user = std::string(*user);
  out->database = std::move(db);
  r = after;
  return Errc::kOk;
}

bool ValidUserName(std::string_view s) { return ValidChangeUserName(s); }

}  // namespace zq::agents::proto::mysql

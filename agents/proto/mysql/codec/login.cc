/*
 * Parses the client's handshake response and COM_CHANGE_USER payloads into a user and database.
 * The capability word decides between a protocol 4.1 walk and a 3.20 walk, both over one
 * ByteCursor. kNotThis means the bytes do not fit a login. kCorruptPayload means they fit but hold
 * invalid content, with text in *why. The output is written only on success.
 */
#include "agents/proto/mysql/codec/login.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agents/proto/mysql/codec/str2hex.h"

namespace zq::agents::proto::mysql {

namespace {

constexpr std::string_view kNativePassword = "mysql_native_password";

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

// Skips the auth data and returns the user and database. It also checks that the attributes and
// any trailing bytes are well formed.
Errc Protocol41(ByteCursor& c, MySQLCapabilityFlags caps, bool sslSeen, handshakeResponsePacket* out,
                std::string* why, std::string* note) {
  // Capabilities, maximum packet size, character set and 23 filler bytes.
  if (!c.Skip(32)) return Errc::kNotThis;
  // A bare 32-byte packet with the SSL flag, after a greeting that offered SSL, is an SSL request;
  // user stays empty.
  if (sslSeen && (caps & kCapSsl) && c.remaining() == 0) {
    out->ssl = true;
    return Errc::kOk;
  }
  auto user = c.CString();
  if (!user || user->empty() || user->size() > kMaxUserLen) return Errc::kNotThis;
  // Auth data is skipped and never kept. Its length is lenenc under one flag and a single byte
  // under the other; with neither flag it is zero-terminated.
  if (caps & kCapPluginAuthLenencData) {
    auto n = c.LenEnc();
    if (!n || !c.Skip(*n)) return Errc::kNotThis;
  } else if (caps & kCapSecureConnection) {
    auto n = c.U8();
    if (!n || !c.Skip(*n)) return Errc::kNotThis;
  } else if (!c.CString()) {
    return Errc::kNotThis;
  }
  std::string db;
  if (caps & kCapConnectWithDb) {
    auto d = c.CString();
    if (!d) return Errc::kNotThis;
    // Without kCapConnectWithDb no database is read and db stays empty.
    if (d->empty()) {
      db = "null_database";
    } else if (!ValidDatabaseName(*d)) {
      *why = fmt::format("invalid database name {} user {} capFlags={}", str2hex(*d), str2hex(*user), CapHex(caps));
      return Errc::kCorruptPayload;
    } else {
      db = std::string(*d);
    }
  }
  // Checked after the database so the text can name it. A non-printable one-byte user is taken as
  // not a login.
  if (!Printable(*user)) {
    if (user->size() == 1) return Errc::kNotThis;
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
      // An empty plugin name must be followed by one more zero-terminated string.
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
  // Any bytes left are read as a lenenc attribute length even without kCapConnectAttrs. It must
  // not exceed kMaxConnectAttrs or the bytes left.
  if (c.remaining() > 0) {
    const size_t before = c.pos;
    auto n = c.LenEnc();
    if (!n || *n > kMaxConnectAttrs || *n > c.remaining()) {
      std::string err = "<nil>";
      // "<nil>" means the length parsed but was too large.
      if (!n) err = c.bytes[before] == 0xFB || c.bytes[before] == 0xFF ? "Unsupported - not RLEint" : "EOF";
      *why = fmt::format("CAP_CONNECT_ATTRS keysLen={} err=[{}] user=[{}] db=[{}] capFlags={}", n ? *n : 0, err, u,
                         db, CapHex(caps));
      return Errc::kCorruptPayload;
    }
    if ((caps & kCapConnectAttrs) == 0 && note != nullptr) {
      *note = fmt::format("Warning - CAP_CONNECT_ATTRS sent without flag set! remaining={} user=[{}] db=[{}] capFlags={}",
                          c.remaining(), u, db, CapHex(caps));
    }
    c.Skip(*n);
  }
  // Everything after the attributes must be zero bytes. remaining+1 and i describe the byte just
  // read.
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
  // caps here are already masked to the pre-4.1 bits.
  if (caps == 0 || (caps & kCapReserved) || (caps & kCapSecureConnection)) return Errc::kNotThis;
  // The size check in ParseHandshakeResponse guarantees these five bytes exist.
  c.Skip(5);
  auto user = c.CString();
  if (!user || user->empty() || user->size() > kMaxUserLen) return Errc::kNotThis;
  std::string db = "null_database";
  if (caps & kCapConnectWithDb) {
    // The database is the rest up to the first zero byte, or to the end; bytes after that zero are
    // not checked.
    if (!c.CString()) return Errc::kNotThis;  // the authentication response
    std::string_view rest = AsText(c.bytes.subspan(c.pos));
    if (auto z = rest.find('\0'); z != std::string_view::npos) rest = rest.substr(0, z);
    if (!ValidDatabaseName(rest)) {
      *why = fmt::format("invalid database name {} user {}", str2hex(rest), str2hex(*user));
      return Errc::kCorruptPayload;
    }
    db = std::string(rest);
  } else if (c.remaining() != 0) {
    return Errc::kNotThis;
  }
  out->user = std::string(*user);
  out->database = std::move(db);
  return Errc::kOk;
}

}  // namespace

// Builds into a local packet and assigns *out only on kOk, though *why or *note may be set on
// failure.
Errc ParseHandshakeResponse(Bytes p, bool sslSeen, handshakeResponsePacket* out, std::string* why,
                            std::string* note) {
  if (p.size() < 5) return Errc::kNotThis;
  ByteCursor c{p};
  handshakeResponsePacket h;
  const uint32_t caps = LoadLe32(p.data());
  Errc e;
  if (caps & kCapProtocol41) {
    h.capabilityFlags = caps;
    e = Protocol41(c, caps, sslSeen, &h, why, note);
  } else {
    // The pre-4.1 path stores and checks only the bits in kCapPre41Mask.
    h.capabilityFlags = caps & kCapPre41Mask;
    e = Protocol320(c, caps & kCapPre41Mask, &h, why);
  }
  if (e != Errc::kOk) return e;
  *out = std::move(h);
  return Errc::kOk;
}

Errc ParseChangeUserPayload(Bytes p, changeUserRequestPacket* out, std::string* why) {
  if (p.empty() || p[0] != 17) return Errc::kNotThis;
  ByteCursor c{p, 1};
  auto user = c.CString();
  if (!user || !ValidUserName(*user)) {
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
  return Errc::kOk;
}

}  // namespace zq::agents::proto::mysql

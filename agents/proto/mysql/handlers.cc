#include "agents/proto/mysql/handlers.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "agents/proto/mysql/capabilities.h"
#include "agents/proto/mysql/query_id.h"
#include "agents/proto/mysql/str2hex.h"
#include "log/log.h"

namespace zq::agents::proto::mysql {

namespace {

using TS = MySQLTransactionState;

constexpr std::string_view kLoginDigest = "login";
constexpr std::string_view kUnknownStatement = "unknown prepared statement";

std::string FirstWordLower(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (std::isspace(uint8_t(text[i])) || text[i] == '(')) ++i;
  std::string w;
  while (i < text.size() && std::isalpha(uint8_t(text[i]))) w += char(std::tolower(uint8_t(text[i++])));
  return w;
}

// The database of "USE name": trimmed, unquoted, only the plainest names.
std::string UseTarget(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && uint8_t(text[i]) <= 32) ++i;
  i += 3;  // the keyword
  std::string name;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == ';') break;
    if (uint8_t(c) <= 32 || c == '`') continue;
    name += c;
  }
  return name;
}

void SetLoginFields(MySQLConnectionState& s) {
  s.queryDigest = std::string(kLoginDigest);
  s.queryID = QueryIdOf(kLoginDigest);
  s.digestTruncated = false;
  s.queryAction = "query";
  s.queryVerb = "login";
  s.queryText = "LOGIN user=" + s.changeUser;
  if (!s.changeDatabase.empty() && s.changeDatabase != "unknown_database" &&
      s.changeDatabase != "null_database") {
    s.queryText += " db=" + s.changeDatabase;
  }
}

bool Printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return uint8_t(c) >= 32 && uint8_t(c) <= 126; });
}

struct HandshakeResponse {
  std::string user;
  std::string database;
  MySQLCapabilityFlags caps = 0;
  bool ssl = false;
};

// A protocol-4.1 handshake response (or SSL request) at the reader.
Errc ParseHandshakeResponse(TcpReader& r, HandshakeResponse* out) {
  auto len = WholePacketLen(r);
  if (!len || *len < 32) return Errc::kEndOfInput;
  // Login packets are short (user, auth data, attributes); a longer one is
  // not a login.
  if (*len > 16384) return Errc::kEndOfInput;
  TcpReader t = r;
  std::vector<uint8_t> p = ExtractPacket(t);
  if (p.empty()) return Errc::kEndOfInput;
  ByteCursor c{p};
  out->caps = *c.U32();
  if ((out->caps & kCapProtocol41) == 0) return Errc::kEndOfInput;
  c.Skip(28);
  if (Settings().serverSeenWithSSL.load(std::memory_order_relaxed) && (out->caps & kCapSsl) &&
      c.remaining() == 0) {
    out->ssl = true;
    r = t;
    return Errc::kOk;
  }
  auto user = c.CString();
  if (!user || user->empty() || user->size() > 32) return Errc::kEndOfInput;
  if (out->caps & kCapPluginAuthLenencData) {
    auto n = c.LenEnc();
    if (!n || !c.Skip(*n)) return Errc::kEndOfInput;
  } else if (out->caps & kCapSecureConnection) {
    auto n = c.U8();
    if (!n || !c.Skip(*n)) return Errc::kEndOfInput;
  } else if (!c.CString()) {
    return Errc::kEndOfInput;
  }
  if (out->caps & kCapConnectWithDb) {
    auto db = c.CString();
    if (!db) return Errc::kEndOfInput;
    out->database = db->empty() ? "null_database" : std::string(*db);
  }
  if (!Printable(*user)) {
    if (user->size() == 1) return Errc::kEndOfInput;
    log::Debugln("invalid user name", str2hex(*user));
    return Errc::kUnexpectedValue;
  }
  out->user = std::string(*user);
  r = t;
  return Errc::kOk;
}

}  // namespace

bool handleQuery(MySQLConnectionState& s, TcpReader& r) {
  std::vector<uint8_t> payload;
  Errc e = ExtractPacketDetailed(r, false, 0, &payload);
  if (e == Errc::kEndOfInput) return true;
  if (e != Errc::kOk || payload.size() <= 3) return false;
  std::string text(payload.begin() + 1, payload.end());
  s.queryVerb = FirstWordLower(text);
  if (s.queryVerb.empty()) return false;
  if (s.queryVerb == "use") {
    std::string db = UseTarget(text);
    if (db.empty()) {
      log::Debugln("USE with invalid db name");
      return false;
    }
    s.changeDatabase = db;
  }
  s.queryDigest = text;
  s.queryID = QueryIdOf(s.queryDigest);
  s.digestTruncated = false;
  if (s.queryAction == "prepare") s.preparingText = text;
  s.queryText = std::move(text);
  s.state = TS::kRequestComplete;
  if (s.protocol == MySQLProtocol::kUnknown) s.protocol = MySQLProtocol::kPlain;
  if (s.database.empty()) s.database = "unknown_database";
  if (s.user.empty()) s.user = "unknown_user";
  return true;
}

LoginOutcome handleSpeculativeInitDb(MySQLConnectionState& s, TcpReader& r) {
  HandshakeResponse h;
  Errc e = ParseHandshakeResponse(r, &h);
  if (e != Errc::kOk) {
    if (e != Errc::kEndOfInput) log::Debugln("ExtractHandshakeResponse ERR", ErrorText(e));
    return {};
  }
  if (h.ssl) return {true, true};
  s.changeDatabase = h.database.empty() ? "null_database" : h.database;
  s.changeUser = h.user.empty() ? "unknown_user" : h.user;
  s.deprecateResultEOF = (h.caps & kCapDeprecateEof) != 0;
  log::Debugf("HS pending, user={} db={}", s.changeUser, s.changeDatabase);
  return {true, false};
}

LoginOutcome handleRealInitDb(MySQLConnectionState& s, TcpReader& r) {
  LoginOutcome o = handleSpeculativeInitDb(s, r);
  if (o.recognised) return o;
  TcpReader t = r;
  std::vector<uint8_t> p = ExtractPacket(t);
  if (p.size() <= 1 || p[0] != 2) {
    log::Debugln("HSold failed to extract packet");
    return {};
  }
  if (uint32_t left = t.PayloadStats().readableBytes; left > 0) {
    log::Debugf("HSold cxn {} error decoding protocol: {} bytes remain in reader", s.connectionId, left);
    return {};
  }
  std::string name(p.begin() + 1, p.end());
  if (name.empty() || name.size() > 64) return {};
  s.changeUser = s.user;
  s.changeDatabase = std::move(name);
  r = t;
  log::Debugf("HSold pending, user={} db={}", s.changeUser, s.changeDatabase);
  return {true, false};
}

void handleInitDbResponse(MySQLConnectionState& s, TcpReader& r) {
  uint8_t first;
  if (RawPeekPktType(r, &first) == Errc::kOk) {
    switch (first) {
      case 0x00:
        if (s.queryError == 0) {
          s.user = s.changeUser;
          s.database = s.changeDatabase;
        }
        SetLoginFields(s);
        break;
      case 0xFE: {
        // Authentication switch: the client answers, the server replies
        // once more (twice for sha256_password) before the real outcome.
        auto len = WholePacketLen(r);
        std::string plugin;
        if (len && *len > 1) {
          std::vector<uint8_t> p = ExtractPacket(r);
          auto name = CutAtZero(std::span<const uint8_t>(p).subspan(1));
          if (name) plugin.assign(name->begin(), name->end());
        }
        uint8_t skip = 0;
        if (plugin == "sha256_password") skip = 2;
        else if (plugin.empty() || plugin == "mysql_native_password" ||
                 plugin == "mysql_old_password" || plugin == "client_ed25519") skip = 1;
        if (skip) {
          s.user = s.changeUser;
          s.database = s.changeDatabase;
          s.skipCycles = skip;
        }
        break;
      }
      case 0xFF: {
        errPacket err;
        std::string storage;
        if (ExtractErrPacket(r, &err, &storage) != Errc::kOk || err.code == 0) {
          log::Debugln("handleInitDbResponse -- error extracting error packet");
          break;
        }
        s.queryError = err.code;
        SetLoginFields(s);
        s.database = "null_database";
        s.user = "unknown_user";
        break;
      }
      default:
        log::Debugf("handleInitDbResponse -- skipping packet {}", first);
        break;
    }
  }
  if (s.skipCycles == 0) {
    s.changeUser.clear();
    s.changeDatabase.clear();
  }
}

void handleWelcomeRejection(MySQLConnectionState& s, PacketTime ts, const std::string& client,
                            MySQLHandshakeType type) {
  s.changeUser.clear();
  s.changeDatabase.clear();
  SetLoginFields(s);
  s.queryText = "LOGIN";
  s.database = "null_database";
  s.user = "unknown_user";
  s.queryError = type == MySQLHandshakeType::kHostNotAllowed ? 1130 : 1129;
  s.requestTimestamp = ts;
  s.responseTimestamp = ts + std::chrono::microseconds(1);
  s.origin = client;
  s.command = MySQLProtocolCommand::kConnect;
  s.sendEventOneShot();
}

bool handleChangeUser(MySQLConnectionState& s, TcpReader& r) {
  if (!s.changeUser.empty()) return true;  // the identity proof of its second round
  TcpReader t = r;
  std::vector<uint8_t> p = ExtractPacket(t);
  if (p.size() < 2 || p[0] != 17) return false;
  ByteCursor c{p, 1};
  auto user = c.CString();
  if (!user || user->empty() || user->size() > 32) return false;
  auto n = c.U8();
  if (!n || !c.Skip(*n)) return false;
  auto db = c.CString();
  if (!db) return false;
  s.changeUser = std::string(*user);
  s.changeDatabase = db->empty() ? "null_database" : std::string(*db);
  r = t;
  return true;
}

void handleChangeUserResponse(MySQLConnectionState& s, TcpReader& r) {
  if (s.changeUser.empty()) {
    s.changeDatabase.clear();
    return;
  }
  MySQLPacketType type;
  if (PeekPktType(r, &type) == Errc::kOk && type == MySQLPacketType::kOk) {
    std::string u = s.changeUser, d = s.changeDatabase;
    s.clearConnection();
    s.user = u;
    s.database = d;
  } else if (PeekPktType(r, &type) == Errc::kOk && type == MySQLPacketType::kOther) {
    return;  // more authentication rounds follow
  }
  s.changeUser.clear();
  s.changeDatabase.clear();
}

bool isAdminCommand(MySQLProtocolCommand c, TcpReader& r) {
  auto len = WholePacketLen(r);
  if (!len) return false;
  const uint32_t n = *len;
  uint8_t p[kPacketHeaderLen + 7] = {};
  r.Peek(std::span(p, kPacketHeaderLen + std::min<uint32_t>(n, 7)));
  const uint8_t* b = p + kPacketHeaderLen;
  bool ok = false;
  using C = MySQLProtocolCommand;
  switch (c) {
    case C::kFieldList: {
      if (n > 2 && b[1] != 0) {
        // A zero byte somewhere from the third byte on: the table name's end.
        TcpReader t = r;
        t.Seek(kPacketHeaderLen + 2, tcp::sniffer::kSeekCurrent);
        uint32_t skipped = t.SkipBytes(0);
        ok = skipped > 0 && skipped <= n - 2;
      }
      break;
    }
    case C::kRefresh: ok = n == 2; break;
    case C::kShutdown: ok = n == 1 || (n == 2 && (b[1] == 0x00 || b[1] == 0x10)); break;
    case C::kStatistics:
    case C::kProcessInfo:
    case C::kDebug:
    case C::kPing:
    case C::kDaemon:
    case C::kResetConnection: ok = n == 1; break;
    case C::kProcessKill:
    case C::kStmtReset: ok = n == 5; break;
    case C::kBinlogDump: ok = n >= 12 && b[5] <= 1 && b[6] == 0; break;
    case C::kRegisterSlave: ok = n > 20; break;
    case C::kSetOption: ok = n == 3; break;
    case C::kStmtFetch: ok = n == 9; break;
    case C::kBinlogDumpGtid: ok = n >= 20; break;
    default: ok = false; break;
  }
  SkipPacket(r);
  return ok;
}

}  // namespace zq::agents::proto::mysql

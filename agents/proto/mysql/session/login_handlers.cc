// Logins and changes of identity: the handshake response, COM_INIT_DB,
// COM_CHANGE_USER, the server's login replies (authentication switches
// included) and refused greetings.
#include <string_view>

#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/codec/login.h"
#include "agents/proto/mysql/sink/login_events.h"
#include "agents/proto/mysql/query_id.h"
#include "agents/proto/mysql/query_text.h"
#include "log/log.h"

namespace zq::agents::proto::mysql {

namespace {

constexpr std::string_view kLoginDigest = "login";
constexpr uint8_t kAuthMoreData = 0x01;
constexpr uint8_t kAuthSwitch = 0xFE;

// Server replies to skip after an authentication switch to each plugin
// before the login's outcome comes; 0 for plugins whose exchange is not
// followed.
uint8_t SwitchSkips(std::string_view plugin) {
  // caching_sha2_password (MySQL 8's default) answers the client's scramble
  // with authentication data of its own; those replies extend the wait.
  if (plugin == "mysql_native_password" || plugin == "mysql_old_password" || plugin == "client_ed25519" ||
      plugin == "caching_sha2_password") {
    return 1;
  }
  if (plugin == "sha256_password") return 2;
  return 0;
}

}  // namespace

// The login family, for a login whose outcome is known; a failed one
// keeps placeholders as its identity and is counted as a login failure.
void MySQLConnectionState::setLoginEvent() {
  queryDigest = std::string(kLoginDigest);
  queryID = QueryIdOf(kLoginDigest);
  digestTruncated = false;
  queryAction = "query";
  queryVerb = "login";
  queryText = identity_.LoginText();
  if (queryError() != 0) {
    identity_.LoginRefused();
    sendLoginFailure(LoginEventOf(queryError()));
  }
}

ExchangeStep MySQLConnectionState::handleSpeculativeInitDb(TcpReader& r) {
  handshakeResponsePacket h;
  std::string why;
  std::string note;
  Errc e = ExtractHandshakeResponse(r, runtime().serverSeenWithTLS(), &h, &why, &note);
  if (!note.empty()) log::Debugf("{}", note);
  if (e != Errc::kOk) {
    if (IsMalformed(e)) log::Debugln("ExtractHandshakeResponse ERR", why);
    return ExchangeStep::kDrop;
  }
  if (h.ssl) return ExchangeStep::kStopTracking;
  identity_.LoginSeen(h.user, h.database);
  protocol_.LoginCapabilities(h.capabilityFlags, settings().compressionSupport);
  log::Debugf("HS pending, user={} db={}", identity_.pendingUser(), identity_.pendingDatabase());
  return ExchangeStep::kDone;
}

ExchangeStep MySQLConnectionState::handleRealInitDb(TcpReader& r) {
  if (const ExchangeStep step = handleSpeculativeInitDb(r); step != ExchangeStep::kDrop) return step;
  auto len = WholePacketLen(r);
  // A database name is at most 64 characters of at most 4 bytes.
  if (!len || *len <= 1 || *len > 1 + 4 * 64) {
    log::Debugln("HSold failed to extract packet");
    return ExchangeStep::kDrop;
  }
  TcpReader t = r;
  std::vector<uint8_t> p = ExtractPacket(t);
  if (p.size() <= 1 || p[0] != 2) {
    log::Debugln("HSold failed to extract packet");
    return ExchangeStep::kDrop;
  }
  if (uint32_t left = t.PayloadStats().readableBytes; left > 0) {
    log::Debugf("HSold cxn {} error decoding protocol: {} bytes remain in reader", identity_.connectionId(), left);
    return ExchangeStep::kDrop;
  }
  std::string name(p.begin() + 1, p.end());
  if (!ValidDatabaseName(name)) return ExchangeStep::kDrop;
  identity_.InitDbSeen(std::move(name));
  r = t;
  log::Debugf("HSold pending, user={} db={}", identity_.pendingUser(), identity_.pendingDatabase());
  return ExchangeStep::kDone;
}

ExchangeStep MySQLConnectionState::handleInitDbResponse(TcpReader& r) {
  uint8_t first;
  // Authentication data from the server (caching_sha2_password's fast-auth
  // answer 0x01 0x03 or its full-auth request 0x01 0x04, a public key)
  // means the exchange goes on: it is stepped over, and the outcome is
  // read from the same bytes when it follows there, else from the next
  // server reply. Client packets in between are authentication data too.
  for (int pass = 0; pass < 8 && RawPeekPktType(r, &first) == Errc::kOk; ++pass) {
    switch (first) {
      case 0x00:
        if (queryError() != 0) {
          log::Debugf("handleInitDbResponse -- ERR (qerr) changing to user={} db={} errcode={}",
                      identity_.pendingUser(), identity_.pendingDatabase(), queryError());
        } else {
          identity_.LoginConfirmed();
          protocol_.LoginAccepted();
          log::Debugf("handleInitDbResponse -- changed to user={} db={}", identity_.pendingUser(),
                      identity_.pendingDatabase());
        }
        setLoginEvent();
        break;
      case kAuthMoreData: {
        const auto len = WholePacketLen(r);
        if (!len || !identity_.identityPending() || *len > kMaxLoginPacket) break;
        TcpReader t = r;
        SkipPacket(t);
        if (HasPacket(t)) {
          r = t;
          continue;  // the outcome follows in the same bytes
        }
        if (t.PayloadStats().readableBytes > 0) return ExchangeStep::kNeedMore;  // ... but not wholly yet
        r = t;
        skips_.PassAuthReplies(1);
        break;
      }
      case kAuthSwitch: {
        const auto len = WholePacketLen(r);
        if (!len) break;
        TcpReader t = r;
        std::vector<uint8_t> p = ExtractPacket(t);
        const bool bare = p.size() == 1;
        std::string_view plugin;
        if (p.size() > 1) {
          auto name = CutAtZero(std::span<const uint8_t>(p).subspan(1));
          plugin = name ? AsText(*name) : AsText(std::span<const uint8_t>(p).subspan(1));
        }
        uint8_t skip = bare ? 1 : SwitchSkips(plugin);
        if (skip == 0 && bare) skip = 1;
        if (skip != 0) {
          identity_.LoginConfirmed();
          skips_.PassAuthReplies(skip);
        }
        break;
      }
      case kErrMarker: {
        errPacket err;
        std::string storage;
        if (ExtractErrPacket(r, &err, &storage) != Errc::kOk || err.code == 0) {
          log::Debugln("handleInitDbResponse -- error extracting error packet");
          break;
        }
        log::Debugf("handleInitDbResponse -- ERR (pkt) changing to user={} db={} errcode={}",
                    identity_.pendingUser(), identity_.pendingDatabase(), err.code);
        TakeErr(err);
        setLoginEvent();
        break;
      }
      default:
        log::Debugf("handleInitDbResponse -- skipping packet {}", first);
        break;
    }
    break;
  }
  if (!skips_.passingAuthReplies()) identity_.ForgetPending();
  return ExchangeStep::kDone;
}

void MySQLConnectionState::handleWelcomeRejection(PacketTime ts, const std::string& client, MySQLHandshakeType type) {
  queryDigest = std::string(kLoginDigest);
  queryID = QueryIdOf(kLoginDigest);
  digestTruncated = false;
  queryAction = "query";
  queryVerb = "login";
  queryText = "LOGIN";
  identity_.HostRefused(client);
  // The refusal is an ERR packet in place of the greeting.
  TakeErr(errPacket{.code = uint16_t(type == MySQLHandshakeType::kHostNotAllowed ? 1130 : 1129)});
  sendLoginFailure(LoginEvent::kHostRefused);
  requestTimestamp = ts;
  responseTimestamp = ts + std::chrono::microseconds(1);
  command = MySQLProtocolCommand::kConnect;
  sendEventOneShot();
}

ExchangeStep MySQLConnectionState::handleChangeUser(TcpReader& r) {
  changeUserRequestPacket p;
  std::string why;
  Errc e = ExtractChangeUserPacket(r, &p, &why);
  // Not waited for when cut short: the change is not followed.
  if (e == Errc::kNeedMore || e == Errc::kNotThis) return ExchangeStep::kDrop;
  if (e != Errc::kOk) {
    log::Debugf("{} ERR {}", "COM_CHANGE_USER OnRequest phase 1 --", why);
    return ExchangeStep::kDrop;
  }
  identity_.ChangeUserBegun(std::move(p.user), std::move(p.database));
  log::Debugf("{} OK requests user={} database={}", "COM_CHANGE_USER OnRequest phase 1 --",
              identity_.pendingUser(), identity_.pendingDatabase());
  return ExchangeStep::kDone;
}

ExchangeStep MySQLConnectionState::handleChangeUserResponse(TcpReader& r) {
  if (!identity_.identityPending()) {
    identity_.ForgetPending();
    return ExchangeStep::kDone;
  }
  const std::string prefix = identity_.ChangeUserPrefix("OnResponse");
  // caching_sha2_password's fast-auth answer (0x01 0x03) comes before the
  // outcome, without a client packet in between: step over it.
  for (int i = 0; i < 4; ++i) {
    uint8_t h[kPacketHeaderLen + 2];
    if (!r.Peek(h).ok() || HeaderPayloadLen(h) != 2 || h[4] != kAuthMoreData || h[5] != 0x03) break;
    TcpReader t = r;
    SkipPacket(t);
    if (t.PayloadStats().readableBytes == 0) return ExchangeStep::kNeedMore;  // the outcome is on its way
    r = t;
  }
  MySQLPacketType type;
  if (PeekPktType(r, &type) != Errc::kOk) {
    log::Debugf("{} PKT ERROR, DONE", prefix);
  } else {
    switch (type) {
      case MySQLPacketType::kOk: {
        log::Debugf("{} pktType=OK, OBLITERATING_WORLD, DONE", prefix);
        // A change of user starts the session over, but on the same server
        // connection: its id and start, the finished handshake and the
        // capabilities fixed at login stay.
        const ConnectionIdentity before = identity_;
        const ConnectionProtocol spoken = protocol_;
        clearConnection();
        identity_.ChangeUserConfirmed(before);
        protocol_.ChangeUserConfirmed(spoken);
        break;
      }
      case MySQLPacketType::kOther:
      case MySQLPacketType::kEof:
        // An authentication switch (of any plugin; a bare 0xFE is the old
        // one) or more authentication data: the client answers next, raw
        // data of the plugin's own length that belongs to this change of
        // user, and the server's next reply is decoded here again.
        log::Debugf("{} pktType=OTHER, NEED_MORE_DATA, CONTINUE", prefix);
        SkipPacket(r);
        skips_.PassAuthReplies(1);
        return ExchangeStep::kDone;  // the pending identity waits for the outcome
      case MySQLPacketType::kErr: {
        log::Debugf("{} pktType=ERROR, DONE", prefix);
        errPacket err;
        std::string storage;
        if (ExtractErrPacket(r, &err, &storage) == Errc::kOk) TakeErr(err);
        break;
      }
      default: log::Debugf("{} pktType={}, UNKNOWN, DONE", prefix, int(type)); break;
    }
  }
  identity_.ForgetPending();
  return ExchangeStep::kDone;
}

}  // namespace zq::agents::proto::mysql

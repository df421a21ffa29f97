#include "agents/proto/mysql/session/exchanges/login_exchange.h"

#include <string_view>

#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/session/connection_identity.h"
#include "agents/proto/mysql/session/connection_protocol.h"
#include "agents/proto/mysql/session/query_cycle.h"
#include "agents/proto/mysql/session/skips.h"
#include "agents/proto/mysql/session/transaction_state.h"
#include "agents/proto/mysql/codec/login.h"
#include "agents/proto/mysql/sink/login_events.h"
#include "agents/proto/mysql/query_id.h"
#include "agents/proto/mysql/query_text.h"
#include "log/log.h"

namespace zq::agents::proto::mysql {

namespace {

using tcp::stream::TcpReader;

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

void LoginExchange::setLoginEvent() {
  c_.queryDigest = std::string(kLoginDigest);
  c_.queryID = QueryIdOf(kLoginDigest);
  c_.digestTruncated = false;
  p_.action = "query";
  p_.verb = "login";
  c_.queryText = p_.identity.LoginText();
  if (c_.queryError() != 0) {
    p_.identity.LoginRefused();
    port_.SendLoginFailure(LoginEventOf(c_.queryError()));
  }
}

ExchangeStep LoginExchange::InitDbRequest(TcpReader& r) {
  const ExchangeStep step = handleRealInitDb(r);
  if (step == ExchangeStep::kStopTracking) {
    p_.state.RequestComplete();
    return step;
  }
  if (step != ExchangeStep::kDrop) {
    p_.state.RequestComplete();
    return ExchangeStep::kDone;
  }
  // The capabilities of the login (CLIENT_DEPRECATE_EOF) stay.
  p_.identity.ForgetPending();
  return port_.Unfollowed();
}

ExchangeStep LoginExchange::ChangeUserRequest(TcpReader& r) {
  if (handleChangeUser(r) == ExchangeStep::kDrop) {
    p_.identity.ForgetPending();
    return port_.Unfollowed();
  }
  port_.ProtocolEvent();
  p_.state.RequestComplete();
  return ExchangeStep::kDone;
}

ExchangeStep LoginExchange::Reply(MySQLProtocolCommand command, TcpReader& r) {
  const ExchangeStep step =
      command == MySQLProtocolCommand::kInitDb ? handleInitDbResponse(r) : handleChangeUserResponse(r);
  if (step == ExchangeStep::kNeedMore) return step;
  // An authentication exchange goes on: the reply is spent, the cycle
  // waits for the outcome (of a change of user, the client's answer is
  // part of this cycle too).
  if (p_.skips.passingAuthReplies()) {
    port_.DropCompressedReply();
    return ExchangeStep::kTaken;
  }
  p_.state.ResponseComplete();
  return ExchangeStep::kDone;
}

ExchangeStep LoginExchange::handleSpeculativeInitDb(TcpReader& r) {
  handshakeResponsePacket h;
  std::string why;
  std::string note;
  Errc e = ExtractHandshakeResponse(r, p_.context.runtime->serverSeenWithTLS(), &h, &why, &note);
  if (!note.empty()) log::Debugf("{}", note);
  if (e != Errc::kOk) {
    if (IsMalformed(e)) log::Debugln("ExtractHandshakeResponse ERR", why);
    return ExchangeStep::kDrop;
  }
  if (h.ssl) return ExchangeStep::kStopTracking;
  p_.identity.LoginSeen(h.user, h.database);
  p_.protocol.LoginCapabilities(h.capabilityFlags, p_.context.settings->compressionSupport);
  log::Debugf("HS pending, user={} db={}", p_.identity.pendingUser(), p_.identity.pendingDatabase());
  return ExchangeStep::kDone;
}

ExchangeStep LoginExchange::handleRealInitDb(TcpReader& r) {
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
    log::Debugf("HSold cxn {} error decoding protocol: {} bytes remain in reader", p_.identity.connectionId(), left);
    return ExchangeStep::kDrop;
  }
  std::string name(p.begin() + 1, p.end());
  if (!ValidDatabaseName(name)) return ExchangeStep::kDrop;
  p_.identity.InitDbSeen(std::move(name));
  r = t;
  log::Debugf("HSold pending, user={} db={}", p_.identity.pendingUser(), p_.identity.pendingDatabase());
  return ExchangeStep::kDone;
}

ExchangeStep LoginExchange::handleInitDbResponse(TcpReader& r) {
  uint8_t first;
  // Authentication data from the server (caching_sha2_password's fast-auth
  // answer 0x01 0x03 or its full-auth request 0x01 0x04, a public key)
  // means the exchange goes on: it is stepped over, and the outcome is
  // read from the same bytes when it follows there, else from the next
  // server reply. Client packets in between are authentication data too.
  for (int pass = 0; pass < 8 && RawPeekPktType(r, &first) == Errc::kOk; ++pass) {
    switch (first) {
      case 0x00:
        if (c_.queryError() != 0) {
          log::Debugf("handleInitDbResponse -- ERR (qerr) changing to user={} db={} errcode={}",
                      p_.identity.pendingUser(), p_.identity.pendingDatabase(), c_.queryError());
        } else {
          p_.identity.LoginConfirmed();
          p_.protocol.LoginAccepted();
          log::Debugf("handleInitDbResponse -- changed to user={} db={}", p_.identity.pendingUser(),
                      p_.identity.pendingDatabase());
        }
        setLoginEvent();
        break;
      case kAuthMoreData: {
        const auto len = WholePacketLen(r);
        if (!len || !p_.identity.identityPending() || *len > kMaxLoginPacket) break;
        TcpReader t = r;
        SkipPacket(t);
        if (HasPacket(t)) {
          r = t;
          continue;  // the outcome follows in the same bytes
        }
        if (t.PayloadStats().readableBytes > 0) return ExchangeStep::kNeedMore;  // ... but not wholly yet
        r = t;
        p_.skips.PassAuthReplies(1);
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
          p_.identity.LoginConfirmed();
          p_.skips.PassAuthReplies(skip);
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
                    p_.identity.pendingUser(), p_.identity.pendingDatabase(), err.code);
        c_.TakeErr(err);
        setLoginEvent();
        break;
      }
      default:
        log::Debugf("handleInitDbResponse -- skipping packet {}", first);
        break;
    }
    break;
  }
  if (!p_.skips.passingAuthReplies()) p_.identity.ForgetPending();
  return ExchangeStep::kDone;
}

ExchangeStep LoginExchange::handleChangeUser(TcpReader& r) {
  changeUserRequestPacket p;
  std::string why;
  Errc e = ExtractChangeUserPacket(r, &p, &why);
  // Not waited for when cut short: the change is not followed.
  if (e == Errc::kNeedMore || e == Errc::kNotThis) return ExchangeStep::kDrop;
  if (e != Errc::kOk) {
    log::Debugf("{} ERR {}", "COM_CHANGE_USER OnRequest phase 1 --", why);
    return ExchangeStep::kDrop;
  }
  p_.identity.ChangeUserBegun(std::move(p.user), std::move(p.database));
  log::Debugf("{} OK requests user={} database={}", "COM_CHANGE_USER OnRequest phase 1 --",
              p_.identity.pendingUser(), p_.identity.pendingDatabase());
  return ExchangeStep::kDone;
}

ExchangeStep LoginExchange::handleChangeUserResponse(TcpReader& r) {
  if (!p_.identity.identityPending()) {
    p_.identity.ForgetPending();
    return ExchangeStep::kDone;
  }
  const std::string prefix = p_.identity.ChangeUserPrefix("OnResponse");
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
        const ConnectionIdentity before = p_.identity;
        const ConnectionProtocol spoken = p_.protocol;
        port_.ClearConnection();
        p_.identity.ChangeUserConfirmed(before);
        p_.protocol.ChangeUserConfirmed(spoken);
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
        p_.skips.PassAuthReplies(1);
        return ExchangeStep::kDone;  // the pending identity waits for the outcome
      case MySQLPacketType::kErr: {
        log::Debugf("{} pktType=ERROR, DONE", prefix);
        errPacket err;
        std::string storage;
        if (ExtractErrPacket(r, &err, &storage) == Errc::kOk) c_.TakeErr(err);
        break;
      }
      default: log::Debugf("{} pktType={}, UNKNOWN, DONE", prefix, int(type)); break;
    }
  }
  p_.identity.ForgetPending();
  return ExchangeStep::kDone;
}

}  // namespace zq::agents::proto::mysql

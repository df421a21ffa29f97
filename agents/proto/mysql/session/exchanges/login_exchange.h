// LoginExchange: logins and changes of identity: the handshake response,
// COM_INIT_DB, COM_CHANGE_USER and the server's replies to them
// (authentication switches and more authentication data included). A
// login's outcome becomes the cycle's event; a refused one also goes to
// the sink as a login failure.
#pragma once

#include <string>
#include <string_view>

#include "agents/proto/mysql/commands.h"
#include "agents/proto/mysql/session/exchange_step.h"
#include "agents/proto/mysql/session/exchanges/cycle_port.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::mysql {

class ConnectionIdentity;
class ConnectionProtocol;
struct DecoderContext;
struct QueryCycle;
class Skips;
class TransactionState;

// The digest of every login's event, refused greetings included.
inline constexpr std::string_view kLoginDigest = "login";

class LoginExchange {
 public:
  // The session's parts a login reads and changes. `action` and `verb` are
  // the statement's, kept by the session beyond the cycle.
  struct Parts {
    ConnectionIdentity& identity;
    ConnectionProtocol& protocol;
    Skips& skips;  // authentication replies to pass
    const DecoderContext& context;
    TransactionState& state;
    std::string& action;
    std::string& verb;
  };

  LoginExchange(Parts parts, QueryCycle& cycle, CyclePort port) : p_(parts), c_(cycle), port_(port) {}

  // The first client packet tried as a handshake response: kDone for a
  // login, kStopTracking for an SSL request, kDrop for anything else.
  ExchangeStep handleSpeculativeInitDb(tcp::stream::TcpReader& r);
  // A request whose command byte is 2, a login or COM_INIT_DB: kDone (its
  // reply awaited), kStopTracking for an SSL request, else not followed.
  ExchangeStep InitDbRequest(tcp::stream::TcpReader& r);
  // COM_CHANGE_USER: kDone, else not followed.
  ExchangeStep ChangeUserRequest(tcp::stream::TcpReader& r);
  // The server's reply to a login, COM_INIT_DB (`command` kInitDb) or
  // COM_CHANGE_USER: kNeedMore while the outcome is still to come in the
  // same reply (the bytes stay buffered), kTaken when the authentication
  // exchange goes on (replies of it to pass), kDone with the outcome.
  ExchangeStep Reply(MySQLProtocolCommand command, tcp::stream::TcpReader& r);

 private:
  ExchangeStep handleRealInitDb(tcp::stream::TcpReader& r);
  // The server's reply to a login or COM_INIT_DB; kNeedMore while the
  // reply is not wholly readable (the bytes stay buffered). A reply that
  // continues an authentication exchange leaves replies of it to pass.
  ExchangeStep handleInitDbResponse(tcp::stream::TcpReader& r);
  // kDone, or kDrop for a change not followed.
  ExchangeStep handleChangeUser(tcp::stream::TcpReader& r);
  ExchangeStep handleChangeUserResponse(tcp::stream::TcpReader& r);
  // The login family, for a login whose outcome is known; a failed one
  // keeps placeholders as its identity and is counted as a login failure.
  void setLoginEvent();

  Parts p_;
  QueryCycle& c_;
  CyclePort port_;
};

}  // namespace zq::agents::proto::mysql

// The per-command handlers the state machine calls: statement texts, the
// login exchange, changes of user and database, prepared statements and
// the size checks of the administrative commands.
//
// These are deliberately plain: they take the statement text as it is
// (digesting it belongs to the query text analysis), and
// recognise logins, COM_INIT_DB, COM_CHANGE_USER and prepared statements
// only as far as following the protocol needs. Each one consumes what it
// recognised and leaves the reader alone otherwise.
#pragma once

#include <string>

#include "agents/proto/mysql/connection_state.h"

namespace zq::agents::proto::mysql {

struct LoginOutcome {
  bool recognised = false;
  bool ssl = false;  // an SSL request: the connection turns encrypted
};

// COM_QUERY / COM_STMT_PREPARE: false drops the request; true means
// complete (state 2) or still incomplete (state unchanged). A statement of
// 16 MiB or more is taken as it arrives (s.splitStatement while its kept
// bytes are gathered), never buffered.
bool handleQuery(MySQLConnectionState& s, TcpReader& r);
// Bytes kept of a statement of 16 MiB or more: more than the digest scans
// (max-digest-length is at most 65000) and than a sample carries, so of
// such a statement only the event's text is cut, flagged truncated.
inline constexpr size_t kSplitStatementText = 64 << 10;
// After the request skip has stepped on (`stepped`: the statement is over):
// analyses a statement of 16 MiB or more once its kept bytes are in.
// false drops the request.
bool finishSplitStatement(MySQLConnectionState& s, bool stepped);
// The first client packet tried as a handshake response.
LoginOutcome handleSpeculativeInitDb(MySQLConnectionState& s, TcpReader& r);
// A request whose command byte is 2.
LoginOutcome handleRealInitDb(MySQLConnectionState& s, TcpReader& r);
// The server's reply to a login or COM_INIT_DB; false while the reply is
// not wholly readable (the bytes stay buffered). A reply that continues an
// authentication exchange leaves skipCycles set.
bool handleInitDbResponse(MySQLConnectionState& s, TcpReader& r);
// A greeting that refuses the host: emits a login cycle at once.
void handleWelcomeRejection(MySQLConnectionState& s, PacketTime ts, const std::string& client,
                            MySQLHandshakeType type);
bool handleChangeUser(MySQLConnectionState& s, TcpReader& r);
// false while the outcome is still to come in the same reply (the bytes
// stay buffered).
bool handleChangeUserResponse(MySQLConnectionState& s, TcpReader& r);
// COM_STMT_EXECUTE: kOk when the request is complete.
Errc handleExecute(MySQLConnectionState& s, TcpReader& r);
// The COM_STMT_PREPARE reply; kEndOfInput while it is incomplete.
Errc handlePrepareResponse(MySQLConnectionState& s, TcpReader& r);
// COM_STMT_SEND_LONG_DATA: kTaken when its header is read and its data
// kept (within the limit) or stepped over, also in later segments.
enum class LongDataOutcome : uint8_t { kTaken, kIncomplete, kNotLongData };
LongDataOutcome handleLongData(MySQLConnectionState& s, TcpReader& r);

// Whether a protocol command's packet has a plausible size; consumes it.
bool isAdminCommand(MySQLProtocolCommand c, TcpReader& r);

}  // namespace zq::agents::proto::mysql

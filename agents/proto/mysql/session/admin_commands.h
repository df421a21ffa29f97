// The administrative commands (COM_PING, COM_STATISTICS, COM_STMT_RESET,
// ...): the decoder follows them only as far as the size of their packet.
#pragma once

#include "agents/proto/mysql/commands.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::mysql {

// Whether a protocol command's packet has a plausible size; consumes it.
bool isAdminCommand(MySQLProtocolCommand c, tcp::stream::TcpReader& r);

}  // namespace zq::agents::proto::mysql

// The 32 protocol commands: their texts ("protocol com_query", ...) and the
// fixed query families those texts stand for.
#pragma once

#include <cstdint>
#include <string_view>

namespace zq::agents::proto::mysql {

// The command byte of a client packet; 32 and above is no command (32 also
// marks "no command in flight").
enum class MySQLProtocolCommand : uint8_t {
  kSleep = 0, kQuit = 1, kInitDb = 2, kQuery = 3, kFieldList = 4, kCreateDb = 5,
  kDropDb = 6, kRefresh = 7, kShutdown = 8, kStatistics = 9, kProcessInfo = 10,
  kConnect = 11, kProcessKill = 12, kDebug = 13, kPing = 14, kTime = 15,
  kDelayedInsert = 16, kChangeUser = 17, kBinlogDump = 18, kTableDump = 19,
  kConnectOut = 20, kRegisterSlave = 21, kStmtPrepare = 22, kStmtExecute = 23,
  kStmtSendLongData = 24, kStmtClose = 25, kStmtReset = 26, kSetOption = 27,
  kStmtFetch = 28, kDaemon = 29, kBinlogDumpGtid = 30, kResetConnection = 31,
  kNone = 32,
};

// "protocol com_..." for 0..31, "invalid" otherwise.
std::string_view CommandText(MySQLProtocolCommand c);
// The query id of the command's text (computed once); 0 for 32 and above.
uint64_t CommandQueryID(MySQLProtocolCommand c);

}  // namespace zq::agents::proto::mysql

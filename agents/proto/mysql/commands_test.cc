/*
 * Checks the command text and id lookups, the out-of-range command, and the fixed ids of several
 * query family texts.
 */
#include <gtest/gtest.h>

#include "agents/proto/mysql/commands.h"
#include "agents/proto/mysql/query_id.h"

namespace zq::agents::proto::mysql {
namespace {

TEST(Commands, TextsAndIds) {
  EXPECT_EQ(CommandText(MySQLProtocolCommand::kPing), "protocol com_ping");
  EXPECT_EQ(CommandText(MySQLProtocolCommand::kResetConnection), "protocol com_reset_connection");
  EXPECT_EQ(CommandText(MySQLProtocolCommand::kNone), "invalid");
  EXPECT_EQ(CommandQueryID(MySQLProtocolCommand::kPing), QueryIdOf("protocol com_ping"));
  EXPECT_EQ(CommandQueryID(MySQLProtocolCommand::kNone), 0u);
  // The fixed families named with their ids.
  EXPECT_EQ(QueryIdOf("login"), 0xd56b699830e77ba5ull);
  EXPECT_EQ(QueryIdOf("malformed query"), 0xd4b19dbe58d566caull);
  EXPECT_EQ(QueryIdOf("unknown prepared statement"), 0x4cf73f7d53fb0056ull);
}

}  // namespace
}  // namespace zq::agents::proto::mysql

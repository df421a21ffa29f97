/*
 * Tests the address and inode parsers on tables of inputs, and the table reader and listener
 * lookup against a temporary tree built by ProcTree, with rows written by TcpRow after kTcpHeader.
 */
#include "agents/sys/ps/proc_sockets.h"

#include <gtest/gtest.h>

#include "agents/sys/ps/proc_tree.h"

namespace zq::agents::sys::ps {
namespace {

using testing::kTcpHeader;
using testing::TcpRow;

// Covers the per-group byte reversal for IPv4, IPv6 and IPv4-mapped addresses, the largest port,
// an over-long port, bad hex, a wrong address length and a wrong colon count.
TEST(ParseAddrFromProc, Table) {
  struct Case {
    const char* field;
    std::optional<std::string> want;
  } cases[] = {
      {"0100007F:0CEA", "127.0.0.1:3306"},
      {"00000000:0CEA", "0.0.0.0:3306"},
      {"0500000A:FFFF", "10.0.0.5:65535"},
      {"00000000000000000000000001000000:0CEA", "[::1]:3306"},
      {"00000000000000000000000000000000:0CEA", "[::]:3306"},
      {"B80D0120000000000000000005000000:0CEB", "[2001:db8::5]:3307"},
      {"0000000000000000FFFF00000500000A:0CEA", "[::ffff:10.0.0.5]:3306"},
      {"0100007F:10000", std::nullopt},  // port above 16 bits
      {"0100007F:", std::nullopt},
      {"0100007G:0CEA", std::nullopt},
      {"0100007F00:0CEA", std::nullopt},
      {"0100007F:0CEA:1", std::nullopt},
      {"0100007F", std::nullopt},
  };
  // Streaming the field names the failing case in the output.
  for (const auto& c : cases) EXPECT_EQ(ParseAddrFromProc(c.field), c.want) << c.field;
}

// Text after the closing bracket is accepted; empty brackets and other link kinds are refused.
TEST(SocketInode, Table) {
  EXPECT_EQ(SocketInode("socket:[12345]"), "12345");
  EXPECT_EQ(SocketInode("socket:[12345]x"), "12345");
  EXPECT_EQ(SocketInode("socket:[]"), std::nullopt);
  EXPECT_EQ(SocketInode("pipe:[12345]"), std::nullopt);
  EXPECT_EQ(SocketInode("/dev/null"), std::nullopt);
}

// Five lines follow the header: the 111 row is kept, "0 0" is dropped silently, the short line is
// warned about and dropped, the 222 row is kept, and the last row has no line feed and is dropped.
// That leaves 2 rows.
TEST(GetSocketsData, RowsSkipsAndCutLines) {
  testing::ProcTree tree;
  testing::FakeProcess p;
  p.tcp = std::string(kTcpHeader) + TcpRow(0, "0100007F:0CEA", "0A", "111") + "\n" + "0 0\n" +
          "  1: too few fields here\n" + TcpRow(2, "0100007F:0CEB", "01", "222") +
          "  3: 0100007F:0CEC 00000000:0000 0A 0 0 0 0 0 0 333";  // no line feed
  tree.Add(5, p);
  std::vector<SocketRow> rows = GetSocketsData(tree.Root() + "/5/net/tcp");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "0100007F:0CEA");
  // The second kept row is the 222 one; field 9 is its inode.
  EXPECT_EQ(rows[1][9], "222");
  EXPECT_TRUE(GetSocketsData(tree.Root() + "/5/net/nope").empty());
}

TEST(GetListenSockets, OnlyListeningRowsOfOwnDescriptors) {
  testing::ProcTree tree;
  testing::FakeProcess p;
  p.tcp = std::string(kTcpHeader) + TcpRow(0, "0100007F:0CEA", "0A", "111") +
          TcpRow(1, "0500000A:0CEA", "01", "222") +   // established: never a binding
          TcpRow(2, "0600000A:0CEA", "0A", "333");    // another process's listener
  p.tcp6 = std::string(kTcpHeader) + TcpRow(0, "00000000000000000000000001000000:0CEB", "0A", "444");
  p.fds = {{"0", "/dev/null"}, {"3", "socket:[111]"}, {"4", "socket:[222]"},
           {"10", "socket:[444]"}, {"5", "pipe:[9]"}};
  tree.Add(7, p);
  // Descriptors in text order: "0", "10", "3", "4", "5".
  EXPECT_EQ(GetListenSockets(tree.Fs(), 7),
            (std::vector<std::string>{"[::1]:3307", "127.0.0.1:3306"}));
  // Pid 8 was never added, so both tables are missing, no row listens, and the lookup ends before
  // opening the fd directory.
  EXPECT_TRUE(GetListenSockets(tree.Fs(), 8).empty());
}

}  // namespace
}  // namespace zq::agents::sys::ps

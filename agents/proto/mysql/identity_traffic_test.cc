// Logins, identities and prepared statements on real MariaDB traffic
// (tests/fixtures/mysql, recorded by tests/mariadb/capture.py): the login
// events, users, databases and rebuilt execute texts the server's general
// log predicts.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <fstream>

#include "agents/proto/mysql/sink/login_events.h"
#include "agents/proto/mysql/testing/replay.h"

namespace zq::agents::proto::mysql {
namespace {

using testing::ReplayCapture;
using testing::ReplayOptions;
using testing::ReplayResult;

const std::string kDir = ZQ_SOURCE_DIR "/tests/fixtures/mysql/";

struct Replayed {
  ReplayResult r;
  std::vector<int> loginFailures;
};

Replayed Replay(const std::string& name) {
  auto q = std::make_shared<LoginFailureQueue>(kLoginFailureQueueSize);
  ReplayOptions opts;
  opts.logins = q;
  std::string err;
  Replayed out{ReplayCapture(kDir + name + ".pcap", opts, &err), {}};
  EXPECT_EQ(err, "") << name;
  while (auto e = q->try_recv()) out.loginFailures.push_back(int(*e));
  return out;
}

// The argument texts of one command kind in a general log, in order.
std::vector<std::string> Logged(const std::string& name, std::string_view kind) {
  std::ifstream in(kDir + name + ".general.log");
  std::vector<std::string> out;
  std::string line;
  const std::string marker = std::string(" ").append(kind).append("\t");
  while (std::getline(in, line)) {
    const size_t at = line.find(marker);
    if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
  }
  return out;
}

struct Want {
  std::string action, verb, text, user, database;
  uint16_t error = 0;
};

// The events of a capture, as (action, verb, text, user, database, error).
TEST(RealTraffic, LoginsAndIdentities) {
  struct Case {
    const char* capture;
    std::vector<Want> want;
    std::vector<int> failures;
  } cases[] = {
      {"login_ed25519",
       {{"query", "login", "LOGIN user=zqed db=zq", "zqed", "zq"},
        {"query", "select", "SELECT CURRENT_USER()", "zqed", "zq"},
        {"query", "protocol", "", "zqed", "zq"}}},
      {"login_failed", {{"query", "login", "LOGIN user=zq db=zq", "unknown_user", "null_database", 1045}}, {1}},
      {"login_unknown_db",
       {{"query", "login", "LOGIN user=zq db=no_such_db", "unknown_user", "null_database", 1049}},
       {2}},
      // The change of user is answered with an authentication switch: the
      // client's answer (the identity proof) and the OK belong to its cycle.
      {"change_user",
       {{"query", "login", "LOGIN user=zq db=zq", "zq", "zq"},
        {"query", "select", "SELECT 1", "zq", "zq"},
        {"query", "protocol", "", "zq", "zq"},
        {"query", "select", "SELECT CURRENT_USER()", "zq2", "zq"},
        {"query", "protocol", "", "zq2", "zq"},
        {"query", "select", "SELECT 2", "zq2", "zq"},
        {"query", "protocol", "", "zq2", "zq"}}},
  };
  for (const Case& c : cases) {
    Replayed got = Replay(c.capture);
    ASSERT_EQ(got.r.cycles.size(), c.want.size()) << c.capture;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const Cycle& e = got.r.cycles[i];
      const Want& w = c.want[i];
      EXPECT_EQ(e.action, w.action) << c.capture << " #" << i;
      EXPECT_EQ(e.verb, w.verb) << c.capture << " #" << i;
      EXPECT_EQ(e.text, w.text) << c.capture << " #" << i;
      EXPECT_EQ(e.user, w.user) << c.capture << " #" << i;
      EXPECT_EQ(e.database, w.database) << c.capture << " #" << i;
      EXPECT_EQ(e.error, w.error) << c.capture << " #" << i;
    }
    EXPECT_EQ(got.loginFailures, c.failures) << c.capture;
  }
  // The general log agrees on who logged in where.
  EXPECT_EQ(Logged("login_ed25519", "Connect")[0], "zqed@127.0.0.1 on zq using TCP/IP");
  EXPECT_EQ(Logged("change_user", "Change user")[0], "zq2@127.0.0.1 on zq using TCP/IP");
}

// Our literals are double-quoted; the server's general log single-quotes.
std::string SingleQuoted(std::string s) {
  for (char& c : s) {
    if (c == '"') c = '\'';
  }
  return s;
}

TEST(RealTraffic, SysbenchExecutesRebuildToTheLoggedTexts) {
  Replayed got = Replay("sysbench");
  std::vector<std::string> prepared, executed;
  for (const Cycle& c : got.r.cycles) {
    if (c.action == "prepare") prepared.push_back(c.text);
    if (c.action == "execute") {
      EXPECT_EQ(c.textEmptyReason, "") << c.text;
      executed.push_back(SingleQuoted(c.text));
    }
  }
  EXPECT_EQ(prepared, Logged("sysbench", "Prepare"));
  const std::vector<std::string> logged = Logged("sysbench", "Execute");
  ASSERT_EQ(executed.size(), logged.size());
  for (size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(executed[i], logged[i]) << i;
  EXPECT_GT(logged.size(), 30u);
}

// Every parameter type the C API binds, long data, a cursor fetched row
// by row, statement reset and close (ps_client.c). The general log writes
// the same values in the server's own literal syntax.
TEST(RealTraffic, EveryParameterTypeRebuilds) {
  const std::string insert =
      "INSERT INTO ptypes (t, tu, s, m, i, iu, b, bu, f, d, dc, vs, bl, dt, dtm, n) VALUES ";
  const std::string values =
      ", 250, -30000, -8000000, -2000000000, 4000000000, -9000000000000000000, 18000000000000000000, "
      "1e+06, 1e-05, \"1234.567\", \"O'Neil \\\"quoted\\\"\\ttab\", 0x0102ff2062696e617279, \"2024-01-05\", "
      "\"2024-12-31 23:59:58.123456\", NULL)";
  const std::vector<std::vector<std::string>> want = {
      {"query", "login", "LOGIN user=zq db=zq"},
      {"prepare", "prepare", insert + "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
      {"execute", "insert", insert + "(-5" + values},
      {"execute", "insert", insert + "(7" + values},  // types saved by the first execute
      {"close", "deallocate", ""},
      {"prepare", "prepare", "INSERT INTO ptypes (i, bl) VALUES (?, ?)"},
      {"query", "protocol", ""},
      {"query", "protocol", ""},
      // The blob went as long data: the execute itself carries no value.
      {"execute", "insert", "INSERT INTO ptypes (i, bl) VALUES (99, \"first half second half\")"},
      {"query", "protocol", ""},
      {"close", "deallocate", ""},
      {"prepare", "prepare", "SELECT id, name FROM t1 WHERE id < ?"},
      {"execute", "select", "SELECT id, name FROM t1 WHERE id < 4"},
      {"query", "protocol", ""},
      {"query", "protocol", ""},
      {"query", "protocol", ""},
      {"query", "protocol", ""},
      {"close", "deallocate", ""},
      {"query", "protocol", ""},
  };
  const std::vector<std::string> digests = {"protocol com_stmt_send_long_data", "protocol com_stmt_send_long_data",
                                            "protocol com_stmt_reset", "protocol com_stmt_fetch",
                                            "protocol com_stmt_fetch", "protocol com_stmt_fetch",
                                            "protocol com_stmt_fetch", "protocol com_quit"};
  Replayed got = Replay("ps_types");
  ASSERT_EQ(got.r.cycles.size(), want.size());
  std::vector<std::string> protocol;
  uint64_t family = 0;  // of the statement prepared last
  for (size_t i = 0; i < want.size(); ++i) {
    const Cycle& c = got.r.cycles[i];
    EXPECT_EQ(c.action, want[i][0]) << i;
    EXPECT_EQ(c.verb, want[i][1]) << i;
    EXPECT_EQ(c.text, want[i][2]) << i;
    EXPECT_EQ(c.user, "zq") << i;
    if (c.verb == "protocol") protocol.push_back(c.digest);
    if (c.action == "prepare") family = c.queryID;
    if (c.action == "execute" || c.action == "close") {
      EXPECT_EQ(c.queryID, family) << i;
    }
  }
  EXPECT_EQ(protocol, digests);
  EXPECT_EQ(Logged("ps_types", "Execute").size(), 4u);
}

}  // namespace
}  // namespace zq::agents::proto::mysql

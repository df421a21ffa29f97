// The decoder on real MariaDB traffic (tests/fixtures/mysql, recorded by
// tests/mariadb/capture.py): every capture must decode into the cycles the
// server's general log lists for its TCP connections.
#include <gtest/gtest.h>

#include <map>

#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/testing/captures.h"
#include "agents/proto/mysql/testing/general_log.h"
#include "agents/proto/mysql/testing/replay.h"

namespace zq::agents::proto::mysql {
namespace {

using testing::ReplayCapture;
using testing::ReplayOptions;
using testing::ReplayResult;
using Cmd = MySQLProtocolCommand;

// The committed captures, or fresh ones recorded into ZQ_MYSQL_CAPTURES.
const std::string kDir = testing::CaptureDir(ZQ_SOURCE_DIR "/tests/fixtures/mysql/");

using testing::Sessions;

Sessions GroundTruth(const std::string& name) { return testing::ReadGeneralLog(kDir + name + ".general.log"); }
Sessions Decoded(const ReplayResult& r) { return testing::DecodedSessions(r); }
Sessions Expected(const Sessions& truth) { return testing::AsDecoded(truth); }

ReplayResult Replay(const std::string& name, ReplayOptions opts = {}) {
  std::string err;
  ReplayResult r = ReplayCapture(kDir + name + ".pcap", opts, &err);
  EXPECT_EQ(err, "") << name;
  EXPECT_GT(r.packets, 0) << name;
  return r;
}

const Cycle* FindQuery(const ReplayResult& r, std::string_view text) {
  for (const auto& c : r.cycles) {
    if (c.command == Cmd::kQuery && c.text == text) return &c;
  }
  return nullptr;
}

class GroundTruthTest : public ::testing::TestWithParam<const char*> {};

TEST_P(GroundTruthTest, DecodesTheLoggedCycles) {
  const std::string name = GetParam();
  // Fresh recordings lack the npm client's session when npm is unavailable.
  ZQ_NEED_CAPTURE(kDir, name);
  Sessions truth = GroundTruth(name);
  ASSERT_FALSE(truth.empty()) << name;
  ReplayResult r = Replay(name);
  Sessions got = Decoded(r);
  Sessions want = Expected(truth);
  for (const auto& [id, entries] : want) {
    // A server shutting down may close its log before the client's Quit.
    auto& g = got[id];
    if (!entries.empty() && entries.back().kind == "Shutdown" && g.size() == entries.size() + 1 &&
        g.back().kind == "Quit") {
      g.pop_back();
    }
    EXPECT_EQ(got[id], entries) << name << " connection " << id;
  }
  for (const auto& c : r.cycles) {
    EXPECT_GT(c.duration.count(), 0) << name << " " << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, GroundTruthTest,
                         ::testing::Values("plain", "compressed", "any_sll", "bigresult",
                                           "bigresult_compressed", "err_in_rows", "multi",
                                           "multi_compressed", "local_infile", "progress", "admin",
                                           "pymysql", "sysbench", "deprecate_eof", "shutdown", "pipelined",
                                           "ps_time"));

// The same statements over the compressed protocol give the same cycles,
// outcomes included.
TEST(RealTraffic, CompressedMatchesPlain) {
  for (auto [plain, compressed] : {std::pair{"plain", "compressed"},
                                   std::pair{"bigresult", "bigresult_compressed"},
                                   std::pair{"multi", "multi_compressed"}}) {
    ReplayResult p = Replay(plain), z = Replay(compressed);
    std::map<std::string, const Cycle*> byText;
    for (const auto& c : p.cycles) byText[c.text] = &c;
    int matched = 0;
    for (const auto& c : z.cycles) {
      auto it = byText.find(c.text);
      if (it == byText.end()) continue;
      ++matched;
      EXPECT_EQ(c.command, it->second->command) << c.text;
      EXPECT_EQ(c.error, it->second->error) << c.text;
      EXPECT_EQ(c.warnings, it->second->warnings) << c.text;
      if (c.command == Cmd::kQuery) {
        EXPECT_EQ(c.affectedRows, it->second->affectedRows) << c.text;
      }
    }
    EXPECT_GE(matched, 3) << compressed;
  }
}

TEST(RealTraffic, OutcomesOfStatements) {
  ReplayResult plain = Replay("plain");
  const Cycle* missing = FindQuery(plain, "SELECT * FROM no_such_table");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->error, 1146);
  const Cycle* insert = FindQuery(plain, "INSERT INTO t1 (name) VALUES ('iota')");
  ASSERT_NE(insert, nullptr);
  EXPECT_EQ(insert->affectedRows, 1u);
  EXPECT_EQ(insert->error, 0);

  // An ERR in the middle of the rows ends the result with its code.
  ReplayResult rows = Replay("err_in_rows");
  const Cycle* sub = nullptr;
  for (const auto& c : rows.cycles) {
    if (c.text.find("UNION") != std::string::npos) sub = &c;
  }
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->error, 1242);
  EXPECT_NE(FindQuery(rows, "SELECT 2"), nullptr);

  // Progress reports during a long ALTER are not errors; the final OK counts.
  ReplayResult progress = Replay("progress");
  const Cycle* alter = FindQuery(progress, "ALTER TABLE huge ADD COLUMN w INT, ALGORITHM=COPY");
  ASSERT_NE(alter, nullptr);
  EXPECT_EQ(alter->error, 0);
  EXPECT_EQ(alter->affectedRows, 300000u);
  // The committed capture holds reports (they come once a second), so the
  // statement ran longer than that; a fresh recording on a fast machine may
  // have finished before the first report.
  if (!testing::FreshCaptures()) {
    EXPECT_GT(alter->duration, std::chrono::seconds(1));
  }
}

TEST(RealTraffic, MultiResultsStayAligned) {
  for (const char* name : {"multi", "multi_compressed"}) {
    ReplayResult r = Replay(name);
    const Cycle* call = FindQuery(r, "CALL two_results()");
    ASSERT_NE(call, nullptr) << name;
    EXPECT_EQ(call->error, 0) << name;
    EXPECT_NE(FindQuery(r, "SELECT 4"), nullptr) << name;
  }
  ReplayResult r = Replay("multi");
  const Cycle* failing = FindQuery(r, "SELECT 1; SELECT * FROM no_such_table; SELECT 3");
  ASSERT_NE(failing, nullptr);
  EXPECT_EQ(failing->error, 1146);
}

// npm's mariadb connector negotiates CLIENT_DEPRECATE_EOF: result sets end
// with 0xFE OK packets, and multi-results must stay aligned across them.
TEST(RealTraffic, DeprecateEofClient) {
  ZQ_NEED_CAPTURE(kDir, "deprecate_eof");
  ReplayResult r = Replay("deprecate_eof");
  const Cycle* multi = FindQuery(r, "SELECT 1; SELECT 2");
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->error, 0);
  const Cycle* missing = FindQuery(r, "SELECT * FROM no_such_table");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->error, 1146);
  const Cycle* update = FindQuery(r, "UPDATE t1 SET name = 'beta' WHERE id = 2");
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->error, 0);
  int pings = 0, resets = 0;
  for (const auto& c : r.cycles) {
    pings += c.command == Cmd::kPing;
    resets += c.command == Cmd::kResetConnection;
  }
  EXPECT_EQ(pings, 1);
  EXPECT_EQ(resets, 1);
  EXPECT_NE(FindQuery(r, "SELECT 6"), nullptr);
  // Both result sets end with 0xFE OK packets; an error or a row count in
  // the second statement is only seen when the walk stays aligned.
  const Cycle* secondFails = FindQuery(r, "SELECT 1; SELECT * FROM no_such_table");
  ASSERT_NE(secondFails, nullptr);
  EXPECT_EQ(secondFails->error, 1146);
  const Cycle* secondInserts =
      FindQuery(r, "SELECT id FROM t1 WHERE id < 3; INSERT INTO t2 (a, b) VALUES (9, 'z')");
  ASSERT_NE(secondInserts, nullptr);
  EXPECT_EQ(secondInserts->affectedRows, 1u);
  int executes = 0;
  for (const auto& c : r.cycles) {
    if (c.command == Cmd::kStmtExecute) {
      // Executes carry their text rebuilt with the bound values.
      EXPECT_EQ(c.text, "SELECT name FROM t1 WHERE id = " + std::to_string(1 + ++executes)) << c.text;
    }
  }
  EXPECT_EQ(executes, 3);
}

// A 17 MiB INSERT and a SELECT of its 17 MiB row (recorded at test time:
// too large to commit): the statement keeps its first bytes as text, the
// row is stepped over, and the statements behind both decode. Neither is
// held in the reassembly: the segment limit here is far below their size.
class HugePayloadTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HugePayloadTest, StatementsAndRowsOf16MiB) {
  const std::string name = GetParam();
  ZQ_NEED_CAPTURE(kDir, name);
  ReplayOptions opts;
  opts.streamLimit = 50;
  ReplayResult r = Replay(name, opts);
  Sessions truth = GroundTruth(name);
  ASSERT_EQ(truth.size(), 1u);
  // The logged statement cut as the decoder keeps it.
  for (auto& e : truth.begin()->second) {
    if (e.text.size() >= kMaxPayload) e.text.resize(kSplitStatementText);
  }
  Sessions got = Decoded(r);
  EXPECT_EQ(got[truth.begin()->first], Expected(truth).begin()->second);
  const Cycle* insert = nullptr;
  for (const auto& c : r.cycles) {
    if (c.text.rfind("INSERT INTO blobs", 0) == 0) insert = &c;
  }
  ASSERT_NE(insert, nullptr);
  EXPECT_EQ(insert->text.size(), kSplitStatementText);
  EXPECT_TRUE(insert->truncated);
  EXPECT_EQ(insert->affectedRows, 1u);
  EXPECT_EQ(insert->error, 0);
  const Cycle* select = FindQuery(r, "SELECT v, id, 1/0 FROM blobs WHERE id = 1");
  ASSERT_NE(select, nullptr);
  EXPECT_EQ(select->error, 0);
  // The division by zero's warning comes in the EOF behind the row.
  EXPECT_EQ(select->warnings, 1u);
  EXPECT_NE(FindQuery(r, "SELECT 1"), nullptr);
}
// Listed only with captures recorded afresh.
INSTANTIATE_TEST_SUITE_P(Captures, HugePayloadTest, ::testing::ValuesIn(testing::FreshOnly<const char*>({"huge_payloads"})),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HugePayloadTest);

// Requests written before their responses (raw protocol against the real
// server): each is paired with its own outcome.
TEST(RealTraffic, PipelinedRequests) {
  ReplayResult r = Replay("pipelined");
  const Cycle* second = FindQuery(r, "SELECT name FROM t1 WHERE id = 2");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->error, 0);
  const Cycle* missing = FindQuery(r, "SELECT * FROM no_such_table");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->error, 1146);
  int executes = 0;
  for (const auto& c : r.cycles) {
    if (c.command != Cmd::kStmtExecute) continue;
    ++executes;
    EXPECT_EQ(c.text, "SELECT 41 + 1");
    EXPECT_EQ(c.error, 0);
  }
  EXPECT_EQ(executes, 1);
  // Sent while the sleep ran: its latency runs from its own request.
  const Cycle* behind = FindQuery(r, "SELECT 2");
  ASSERT_NE(behind, nullptr);
  EXPECT_LT(behind->duration, std::chrono::milliseconds(300));
}

TEST(RealTraffic, AdminCommands) {
  ReplayResult r = Replay("admin");
  int pings = 0;
  for (const auto& c : r.cycles) {
    if (c.command == Cmd::kPing) {
      ++pings;
      EXPECT_EQ(c.digest, "protocol com_ping");
      EXPECT_EQ(c.verb, "protocol");
    }
  }
  EXPECT_EQ(pings, 2);  // mariadb-admin ping and pymysql's ping
}

TEST(RealTraffic, TlsSessionStopsTracking) {
  ReplayResult r = Replay("tls");
  EXPECT_EQ(r.stoppedTracking, 1);
  for (const auto& c : r.cycles) EXPECT_NE(c.command, Cmd::kQuery) << c.text;
}

// A result over the segment limit nukes its stream; the cycle is still
// emitted and the connection goes on with the next statement.
TEST(RealTraffic, ResultOverTheSegmentLimit) {
  ReplayOptions opts;
  opts.streamLimit = 10;
  for (const char* name : {"bigresult", "bigresult_compressed"}) {
    ReplayResult r = Replay(name, opts);
    EXPECT_NE(FindQuery(r, "SELECT 1"), nullptr) << name;
    int big = 0;
    for (const auto& c : r.cycles) big += c.text.find("FROM big") != std::string::npos;
    EXPECT_EQ(big, 1) << name;
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql

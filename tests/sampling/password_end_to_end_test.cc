// Statements that carry passwords, from a real MariaDB capture through the
// MySQL decoder, the sampling task, the metrics link and the digest upload:
// the sibling agent (the Go stand-in), the query log and the web API (the
// HTTPS stand-in) see those families, but never their texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agents/dbagent/query_log.h"
#include "agents/dbagent/sample_stats.h"
#include "agents/queries/digest_queue.h"
#include "agents/queryagent/connect_metrics.h"
#include "core/sync/task.h"
#include "tests/netpeers/standin.h"
#include "tools/zq-replay/file_replay.h"
#include "tools/zq-replay/mysql_factory.h"
#include "xnet/netsetup.h"

namespace zq::tests::sampling {
namespace {

namespace sync = ::zq::core::sync;
using namespace std::chrono_literals;
using agents::queryagent::SampleDigestState;

constexpr const char* kCapture = ZQ_SOURCE_DIR "/tests/fixtures/sampling/password.pcap";
// Every password of the capture starts with this.
constexpr const char* kSecret = "Secret-";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(PasswordEndToEndTest, PasswordTextsNeverLeaveTheAgent) {
  netpeers::TempDir dir;
  // The sibling agent's stand-in on the socket the link dials.
  agents::queryagent::MetricsLinkSettings link{dir.path(), "zq-mysql-metrics", 42};
  ASSERT_EQ(::mkdir((dir.path() + "/zq-mysql-metrics_42").c_str(), 0700), 0);
  const std::string samplesPath = dir.path() + "/samples.jsonl";
  const std::string eventsPath = dir.path() + "/events.txt";
  netpeers::Process peer;
  ASSERT_TRUE(peer.Start({ZQ_SIBLING_PEER, "-socket", agents::queryagent::MetricsSocketPath(link), "-samples",
                          samplesPath, "-events", eventsPath},
                         dir.path() + "/peer.log"));
  for (int i = 0; i < 2000 && Lines(eventsPath).empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(Lines(eventsPath).empty()) << "peer did not start listening";

  // The web API's stand-in for the digest upload.
  setenv("SSL_CERT_FILE", netpeers::GetTestCA().caFile.c_str(), 1);
  netpeers::ApiStandin api;
  ASSERT_TRUE(api.ok());
  ASSERT_TRUE(xnet::NetSetup("", false, false).ok());
  api_client::SetBaseURL(api.url());
  auto client = api_client::NewClient("tok");

  sync::ManualClock clock;
  agents::checkin::Table table(clock);
  agents::queryagent::ConnectToMetricsIO linkIO;
  linkIO.samples = std::make_shared<agents::queryagent::QuerySampleQueue>(64);
  linkIO.quitSendSamples = std::make_shared<sync::Event>();
  linkIO.exitRequest = std::make_shared<sync::Event>();
  linkIO.table = &table;
  sync::Task linkTask = sync::StartTask("ConnectToMetrics", [&] { ConnectToMetrics(linkIO, link); });

  auto ticks = std::make_shared<agents::queries::DigestQueue::TickChan>(0);
  auto digests = std::make_shared<agents::queries::DigestQueue>(
      500, 20000, 0, std::make_shared<agents::queries::QueriesApi>(client), ticks, std::function<void()>{}, table);
  auto queryLog = agents::dbagent::QueryLog::Open(dir.path() + "/query.log", 0);
  ASSERT_TRUE(queryLog.ok()) << queryLog.status();

  // Every statement is a long-running one here, so each is an important
  // sample whatever its family's history.
  agents::dbagent::SampleSettings settings;
  settings.hostId = 42;
  settings.sampleMinFamilyTime = 1e-6;
  settings.sampleInterval = 0;
  agents::dbagent::SampleStatsIO io;
  io.events = agents::proto::query::NewQueryEventQueue();
  io.digests = digests;
  io.samples = linkIO.samples;
  io.states = std::make_shared<agents::queryagent::SampleStateQueue>(1000);
  io.queryLog = *queryLog;
  sync::Task sampling = sync::StartTask("SampleStats", [&] { agents::dbagent::SampleStats(io, settings); });

  tools::replay::ReplayStats stats;
  ASSERT_TRUE(tools::replay::Replay(kCapture, "127.0.0.1:3306", tools::replay::ReplayDecoderSettings(0), io.events,
                                    &stats)
                  .ok());
  io.events->close();
  sampling.Join();
  ASSERT_TRUE((*queryLog)->Flush());
  size_t sent = 0;
  while (auto c = io.states->try_recv()) sent += *c == SampleDigestState::kSampleSent;
  ASSERT_GE(sent, 7u);

  // The sibling agent: every chosen event arrives, the password statements
  // with no text and the reason the decoder withheld it.
  std::vector<std::string> lines;
  for (int i = 0; i < 2000 && (lines = Lines(samplesPath)).size() < sent; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(lines.size(), sent);
  size_t withheld = 0;
  bool selectSeen = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
    auto j = nlohmann::json::parse(l);
    const std::string text = Unhex(j["TextHex"]);
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    if (j["TextEmptyReason"] == "sensitive-data") {
      EXPECT_EQ(text, "");
      ++withheld;
    }
    selectSeen |= text == "SELECT name FROM t1 WHERE id = 1";
  }
  EXPECT_EQ(withheld, 3u);  // CREATE USER, SET PASSWORD, ALTER USER
  EXPECT_TRUE(selectSeen);  // and ordinary texts do arrive
  linkIO.samples->close();
  ASSERT_TRUE(linkIO.quitSendSamples->WaitFor(20s));
  linkTask.Join();

  // The query log: a record per new family, none with a password.
  const std::string logged = ReadFile(dir.path() + "/query.log");
  EXPECT_EQ(logged.find(kSecret), std::string::npos) << logged;
  EXPECT_NE(logged.find("set password for ?@?=password(?)"), std::string::npos) << logged;
  EXPECT_NE(logged.find("SELECT name FROM t1 WHERE id = 1"), std::string::npos) << logged;

  // The web API: the families' digests, none with a password.
  digests->Close();
  ASSERT_TRUE(ticks->send(clock.Now()));
  digests->Join();
  std::string uploaded;
  for (const auto& r : api.Requests()) {
    if (r.method == "PUT" && r.path == "/v2/queries") uploaded += r.body;
  }
  EXPECT_EQ(uploaded.find(kSecret), std::string::npos) << uploaded;
  EXPECT_NE(uploaded.find("set password for ?@?=password(?)"), std::string::npos) << uploaded;
}

}  // namespace
}  // namespace zq::tests::sampling

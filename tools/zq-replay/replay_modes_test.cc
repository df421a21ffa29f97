// Every real capture of the repository gives the same query events in the
// three capture modes: each connection's events, in capture-time order,
// with the same contents (times come from the capture). Async and auto run on a
// pool of two threads, so connections really are decoded side by side.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/sync/task.h"
#include "nlohmann/json.hpp"
#include "tools/zq-replay/drain.h"
#include "tools/zq-replay/event_json.h"
#include "tools/zq-replay/file_replay.h"
#include "tools/zq-replay/mysql_factory.h"

namespace zq::tools::replay {
namespace {

namespace fs = std::filesystem;
using agents::proto::tcp::sniffer::CapSyncMode;

using EventsByConnection = std::map<std::string, std::vector<std::string>>;

EventsByConnection ReplayIn(const std::string& file, const ReplayMode& mode, size_t* total) {
  auto queue = agents::proto::query::NewQueryEventQueue();
  EventsByConnection out;
  size_t n = 0;
  core::sync::Task consumer = core::sync::StartTask("modes-consumer", [&] {
    Drain(*queue, [&](const agents::proto::query::QueryEvent& ev) {
      std::string line;
      AppendEventJson(line, ev, true);
      out[nlohmann::json::parse(line).value("origin", "")].push_back(line);
      ++n;
    });
  });
  ReplayStats stats;
  // The server is on loopback in most captures, behind the impairment
  // relay's device in those of tests/fixtures/mysql-impaired.
  const absl::Status st =
      Replay(file, "127.0.0.1:3306,10.30.0.1:3306", ReplayDecoderSettings(2048), queue, &stats, mode);
  queue->close();
  consumer.Join();
  EXPECT_TRUE(st.ok()) << file << ": " << st;
  // A client endpoint reused by a new connection while the old one's worker
  // still flushes its last messages: the two connections run on different
  // workers, so their events may interleave. Within one connection events
  // come in capture-time order, so compare them in that order.
  for (auto& [origin, lines] : out) {
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
      return nlohmann::json::parse(a).value("ts", int64_t(0)) < nlohmann::json::parse(b).value("ts", int64_t(0));
    });
  }
  *total = n;
  return out;
}

std::vector<std::string> RealCaptures() {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(ZQ_SOURCE_DIR "/tests/fixtures")) {
    if (e.path().extension() == ".pcap") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ReplayModes, EveryRealCaptureGivesTheSameEventsInEveryMode) {
  core::sync::StrandPool pool(2, "modes-test");
  const std::vector<std::string> files = RealCaptures();
  ASSERT_GE(files.size(), 20u);
  size_t withEvents = 0;
  for (const std::string& file : files) {
    size_t syncTotal = 0;
    const EventsByConnection sync = ReplayIn(file, {CapSyncMode::kSync, nullptr}, &syncTotal);
    withEvents += syncTotal > 0;
    for (CapSyncMode mode : {CapSyncMode::kAsync, CapSyncMode::kAuto}) {
      size_t total = 0;
      const EventsByConnection other = ReplayIn(file, {mode, &pool}, &total);
      EXPECT_EQ(total, syncTotal) << file << " mode " << int(mode);
      EXPECT_EQ(other, sync) << file << " mode " << int(mode);
    }
  }
  EXPECT_GE(withEvents, files.size() - 2) << "nearly every capture carries events";
}

}  // namespace
}  // namespace zq::tools::replay

// The watermark sweep reads and clears other connections' watermarks while
// their own tasks set, clear and destroy them; under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agents/proto/mysql/query_id.h"
#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/testing/offer.h"
#include "core/sync/clock.h"

namespace zq::agents::proto::mysql {
namespace {

using std::chrono::seconds;

TEST(WatermarkRace, SweepsRacingOwners) {
  core::sync::ManualClock clock;
  auto events = query::NewQueryEventQueue(1 << 16);
  DecoderContext context = DecoderContext::Defaults();
  context.watermarks = std::make_shared<Watermarks>(clock);
  std::atomic<int> nukes{0};
  context.watermarks->SetNukeConnection([&](const std::string&) {
    ++nukes;
    return uint64_t{1};
  });
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    while (!stop) {
      clock.Advance(seconds(61));
      std::this_thread::yield();
    }
  });
  // The query each connection runs when the hint comes; the capture began
  // behind its login.
  const testing::Buf query = testing::Pkt(testing::Cat({{3}, testing::Text("SELECT 1")}));
  const std::string hintText = "7\nu\nd\n" + std::to_string(QueryIdOf("select ?")) + "\n40";
  std::vector<std::thread> owners;
  for (int t = 0; t < 4; ++t) {
    owners.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        auto s = std::make_unique<MySQLConnectionState>(std::make_shared<QueueSink>(events), context);
        testing::Offer(*s, true, query, clock.Now() - seconds(40), {testing::Ip10(uint8_t(t)), 4000});
        common::MetricAgentData hint{common::kMetricAgentConninfo, "10.0.0." + std::to_string(t) + ":4000", hintText};
        s->OnConninfo(hint);
        if (round % 3 == 0) s->resetConnection();  // clears it and may sweep
        if (round % 3 == 1) s->OnClear();
        // otherwise destroyed while listed
      }
    });
  }
  for (auto& o : owners) o.join();
  stop = true;
  mover.join();
  while (events->try_recv()) {
  }
  EXPECT_EQ(context.watermarks->Size(), 0u);
}

}  // namespace
}  // namespace zq::agents::proto::mysql

// The watermark sweep reads and clears other connections' watermarks while
// their own tasks set, clear and destroy them; under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/testing/state_internals.h"
#include "core/sync/clock.h"

namespace zq::agents::proto::mysql {
namespace {

using testing::Inside;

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
  std::vector<std::thread> owners;
  for (int t = 0; t < 4; ++t) {
    owners.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        auto s = std::make_unique<MySQLConnectionState>(std::make_shared<QueueSink>(events), context);
        Inside(*s).origin = "10.0.0." + std::to_string(t) + ":4000";
        Inside(*s).connectionId = 7;
        Inside(*s).queryID = 0xABC;
        Inside(*s).command = MySQLProtocolCommand::kQuery;
        Inside(*s).state.RequestComplete();
        Inside(*s).requestTimestamp = clock.Now() - seconds(40);
        common::MetricAgentData hint{common::kMetricAgentConninfo, Inside(*s).origin, "7\nu\nd\n2748\n40"};
        s->OnConninfo(hint);  // 2748 = 0xABC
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

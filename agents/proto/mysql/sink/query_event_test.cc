/*
 * Tests QueryEvent's derived accessors, the slow flag as FinishEvent sets it, and lazy text
 * rendering, including that racing first readers share exactly one rendering. CountingRenderer
 * records how often String runs and sleeps, so that threads overlap inside the once-guard.
 */
#include "agents/proto/mysql/sink/query_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/sink/finish_event.h"

namespace zq::agents::proto::mysql {
namespace {

using namespace std::chrono_literals;

// Counts its renderings and takes a little while, so concurrent first
// readers overlap.
class CountingRenderer : public statement::Renderer {
 public:
  CountingRenderer(std::atomic<int>* calls, std::string out) : calls_(calls), out_(std::move(out)) {}
  std::string String() override {
    calls_->fetch_add(1);
    // The sleep widens the window in which other threads arrive while rendering is under way, so
    // they must wait on the once-flag instead of rendering again.
    std::this_thread::sleep_for(2ms);
    return out_;
  }

 private:
  std::atomic<int>* calls_;
  std::string out_;
};

TEST(MySQLQueryEvent, FixedAndDerivedOperations) {
  QueryEvent e;
  EXPECT_EQ(e.ConnectionId(), "");
  EXPECT_EQ(e.Error(), "");
  EXPECT_TRUE(e.TextIsEmpty());
  EXPECT_EQ(e.ApplicationName(), "");
  EXPECT_EQ(e.ExaminedRows(), 0u);
  EXPECT_EQ(e.SentRows(), 0u);
  EXPECT_EQ(e.LockTime(), 0ns);
  EXPECT_FALSE(e.IsCursorOp());

  e.connectionId = 4242;
  e.errors = 1146;
  e.flags = kStatusNoGoodIndexUsed;
  // With no renderer set, Text returns this text as it is.
  e.text = SharedText("select 1");
  EXPECT_EQ(e.ConnectionId(), "4242");
  EXPECT_EQ(e.Error(), "1146");
  EXPECT_TRUE(e.BadIndexFlag());
  EXPECT_FALSE(e.NoIndexFlag());
  EXPECT_EQ(e.Text(), "select 1");
  EXPECT_FALSE(e.TextIsEmpty());
}

TEST(MySQLQueryEvent, SlowQueryFlag) {
  struct Case {
    uint16_t flags;
    std::chrono::nanoseconds d;
    bool notVitess;
    bool want;
  } cases[] = {
      {0, 2s, true, false},
      {kStatusQueryWasSlow, 1ms, true, true},
      {0, 2s, false, true},
      {0, 1s, false, true},
      {0, 999ms, false, false},
  };
  // The server's was-slow bit wins whatever the duration. Otherwise only a Vitess sibling
  // (isNotVitess false) marks by duration, one second inclusive: 1s is slow, 999ms is not.
  for (const Case& c : cases) {
    DecoderSettings settings;
    settings.isNotVitess = c.notVitess;
    QueryEvent e;
    e.flags = c.flags;
    e.duration = c.d;
    FinishEvent(e, 1, 0, settings);
    EXPECT_EQ(e.SlowQueryFlag(), c.want) << c.flags << " " << c.d.count() << " " << c.notVitess;
  }
}

TEST(MySQLQueryEvent, LazyTextEmptyUntilRendered) {
  std::atomic<int> calls{0};
  QueryEvent e;
  e.SetUncookedText(std::make_unique<CountingRenderer>(&calls, ""));
  EXPECT_FALSE(e.TextIsEmpty());  // a renderer is a promise of text
  EXPECT_EQ(calls.load(), 0);     // asking for emptiness does not render
  EXPECT_EQ(e.Text(), "");
  // Once an empty string is rendered, done is set and the rendered text is empty, so the event now
  // reports empty text.
  EXPECT_TRUE(e.TextIsEmpty());
  EXPECT_EQ(calls.load(), 1);
}

// Two consumers after the fan-out ask for the text at the same moment:
// exactly one rendering, both see the same bytes.
TEST(MySQLQueryEvent, LazyTextRenderedOnceAcrossThreads) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> calls{0};
    auto ev = std::make_shared<QueryEvent>();
    ev->SetUncookedText(std::make_unique<CountingRenderer>(&calls, "select * from t where id = 7"));
    // The event is read only through a shared pointer to const, as consumers read it after it is
    // sent.
    std::shared_ptr<const query::QueryEvent> shared = ev;
    std::atomic<bool> go{false};
    std::vector<const std::string*> seen(4);
    std::vector<char> empty(4);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      // Each thread spins on go so that all four start together. TextIsEmpty is read before Text,
      // so some threads look while a rendering may be under way and must still see a text that is
      // not empty.
      ts.emplace_back([&, i] {
        while (!go.load()) {
        }
        empty[i] = shared->TextIsEmpty();
        seen[i] = &shared->Text();
      });
    }
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(calls.load(), 1);
    for (int i = 0; i < 4; ++i) {
      // The threads must see the same address, not just the same bytes: every reader gets a
      // reference to the one rendered string.
      EXPECT_EQ(seen[i], seen[0]);
      EXPECT_FALSE(empty[i]);
    }
    EXPECT_EQ(*seen[0], "select * from t where id = 7");
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql

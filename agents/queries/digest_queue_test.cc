#include "agents/queries/digest_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "process/fault.h"
#include "tests/apistandin/fixture.h"
#include "tests/netpeers/standin.h"

namespace zq::agents::queries {
namespace {

using api_client::CallResult;
using api_client::Query;
using TickChan = DigestQueue::TickChan;

// Answers from a script of outcomes (true: success); records batches.
class ScriptedApi final : public ApiClient {
 public:
  explicit ScriptedApi(std::vector<bool> outcomes = {}) : outcomes_(std::move(outcomes)) {}
  CallResult BulkCreate(const std::vector<Query>& queries) override {
    std::lock_guard<std::mutex> lock(mu_);
    batches.push_back(queries);
    bool ok = calls_ < outcomes_.size() ? outcomes_[calls_] : true;
    ++calls_;
    return CallResult{std::nullopt, ok ? absl::OkStatus() : absl::UnavailableError("HTTP 500")};
  }
  std::vector<size_t> Sizes() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
  }
  std::vector<std::vector<Query>> batches;

 private:
  std::mutex mu_;
  std::vector<bool> outcomes_;
  size_t calls_ = 0;
};

// A digest queue driven by a rendezvous tick queue: sending a tick returns
// once the sender took it, so it has finished the tick before.
struct Harness {
  Harness(size_t queueSize, std::vector<bool> outcomes = {}, int obfuscation = 0, uint32_t slots = 20000)
      : api(std::make_shared<ScriptedApi>(std::move(outcomes))),
        ticks(std::make_shared<TickChan>(0)),
        table(clock),
        q(queueSize, slots, obfuscation, api, ticks, [this] { quit = true; }, table) {}
  void Offer(uint64_t first, uint64_t count) {
    for (uint64_t id = first; id < first + count; ++id) {
      ASSERT_EQ(q.QueueQueryDigest(id, 0, "", "select ?", {}), kQueued) << id;
    }
  }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(ticks->send(clock.Now()));
  }
  // Waits (bounded) until the sender has made `n` uploads. The sender
  // touches the offer queue only before its upload, so offers made after
  // this wait are seen by the next tick and not by the one in flight.
  void WaitForUploads(size_t n) {
    for (int i = 0; i < 10000 && api->Sizes().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(api->Sizes().size(), n);
  }
  void StopTicks() {
    ticks->close();
    q.Join();
  }
  std::shared_ptr<ScriptedApi> api;
  std::shared_ptr<TickChan> ticks;
  core::sync::ManualClock clock;
  checkin::Table table;
  std::atomic<bool> quit{false};
  DigestQueue q;
};

TEST(DigestQueueTest, OffersAnswerQueuedKnownInvalidAndFull) {
  Harness h(2);
  EXPECT_EQ(h.q.QueueQueryDigest(0, 0, "", "select ?", {}), kNotQueued);
  EXPECT_EQ(h.q.QueueQueryDigest(5, 0, "", "", {}), kNotQueued);
  EXPECT_EQ(h.q.QueueQueryDigest(1, 0, "", "select ?", {}), kQueued);
  EXPECT_EQ(h.q.QueueQueryDigest(1, 0, "", "select ?", {}), kNotQueued);
  EXPECT_EQ(h.q.QueueQueryDigest(2, 0, "", "select ?", {}), kQueued);
  EXPECT_EQ(h.q.QueueQueryDigest(3, 0, "", "select ?", {}), kQueueFull);
  EXPECT_FALSE(h.q.Known(3));  // offered again at its next event
  h.Tick(2);                   // the first tick drains the queue
  EXPECT_EQ(h.q.QueueQueryDigest(3, 0, "", "select ?", {}), kQueued);
  h.StopTicks();
  EXPECT_TRUE(h.quit);
}

// The batch offer answers, case by case and in order, what one offer at a
// time answers: a repeat within the batch is known, a full queue leaves
// the family unknown.
TEST(DigestQueueTest, BatchOfferAnswersAsOffersOneAtATime) {
  Harness h(2);
  std::vector<DigestQueue::Offer> offers = {
      {0, "select ?"}, {5, ""}, {1, "select ?"}, {1, "select ?"}, {2, "select ?"}, {3, "select ?"}, {2, "x"}};
  std::vector<QueueStatus> answers(offers.size(), QueueStatus{});
  h.q.QueueQueryDigests(offers, answers);
  EXPECT_EQ(answers, (std::vector<QueueStatus>{kNotQueued, kNotQueued, kQueued, kNotQueued, kQueued, kQueueFull,
                                               kNotQueued}));
  EXPECT_FALSE(h.q.Known(3));
  h.Tick(2);
  std::vector<DigestQueue::Offer> again = {{3, "select ?"}};
  std::vector<QueueStatus> one(1, QueueStatus{});
  h.q.QueueQueryDigests(again, one);
  EXPECT_EQ(one[0], kQueued);
  h.StopTicks();
}

// Repeats within a batch: a family offered right after itself is already
// the most recent (or was left out: a full queue, an empty digest, and is
// offered again); the recency the batch leaves is that of its offers one by
// one, so here 2, not 1, is the least recently used at the end.
TEST(DigestQueueTest, BatchRepeatsKeepTheRecencyOfOffersOneAtATime) {
  Harness h(2, {}, 0, 2);
  std::vector<DigestQueue::Offer> offers = {{1, "select ?"}, {1, "select ?"}, {2, ""},         {2, "select ?"},
                                            {2, "select ?"}, {1, "select ?"}, {1, "select ?"}, {3, "select ?"},
                                            {3, "select ?"}};
  std::vector<QueueStatus> answers(offers.size(), QueueStatus{});
  h.q.QueueQueryDigests(offers, answers);
  EXPECT_EQ(answers, (std::vector<QueueStatus>{kQueued, kNotQueued, kNotQueued, kQueued, kNotQueued, kNotQueued,
                                               kNotQueued, kQueueFull, kQueueFull}));
  h.Tick(2);
  std::vector<DigestQueue::Offer> three = {{3, "select ?"}, {3, "select ?"}};
  std::vector<QueueStatus> two(2, QueueStatus{});
  h.q.QueueQueryDigests(three, two);  // evicts the least recently used
  EXPECT_EQ(two, (std::vector<QueueStatus>{kQueued, kNotQueued}));
  EXPECT_TRUE(h.q.Known(1));
  EXPECT_FALSE(h.q.Known(2));
  h.StopTicks();
}

TEST(DigestQueueTest, KnownIdIsMarkedMostRecentlyUsed) {
  Harness h(10, {}, 0, 2);
  h.Offer(1, 2);
  EXPECT_EQ(h.q.QueueQueryDigest(1, 0, "", "select ?", {}), kNotQueued);  // 1 is now the newest
  h.Tick(2);
  h.Offer(3, 1);  // evicts 2, the least recently used
  EXPECT_TRUE(h.q.Known(1));
  EXPECT_FALSE(h.q.Known(2));
  h.StopTicks();
}

TEST(DigestQueueTest, BatchSizeAdaptation) {
  struct Case {
    const char* name;
    size_t queueSize;
    uint64_t pending;
    std::vector<bool> outcomes;
    std::vector<size_t> want;
  };
  std::vector<Case> cases = {
      {"200 healthy: b stays 64", 500, 200, {}, {64, 64, 64, 8}},
      {"500 healthy: b doubles after three", 500, 500, {}, {64, 64, 64, 128, 128, 52}},
      {"failure with 200 of 500 keeps them and halves b", 500, 200, {false},
       {64, 32, 32, 32, 64, 40}},
      {"b never below 1", 500, 3, {false, false, false, false, false, false, false}, {3, 3, 3, 3, 3, 2, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    Harness h(c.queueSize, c.outcomes);
    h.Offer(1, c.pending);
    h.Tick(int(c.want.size()) + 2);
    h.StopTicks();
    EXPECT_EQ(h.api->Sizes(), c.want) << c.name;
  }
}

TEST(DigestQueueTest, FailureWithMoreThanHalfPendingDropsAndForgets) {
  Harness h(500, {false});
  h.Offer(1, 300);
  h.Tick(3);
  h.StopTicks();
  EXPECT_EQ(h.api->Sizes(), std::vector<size_t>{64});
  for (uint64_t id = 1; id <= 300; ++id) ASSERT_FALSE(h.q.Known(id)) << id;
}

// Offers made between ticks: each tick waits for the upload of the one
// before, so no offer lands in a tick still in flight.
TEST(DigestQueueTest, PendingListNeverExceedsQueueSize) {
  {
    Harness h(4);
    h.Offer(1, 4);
    h.Tick();  // moves 4 and sends them
    h.WaitForUploads(1);
    h.Offer(5, 4);
    h.Tick();
    h.StopTicks();  // the tick taken ends before the closed queue is seen
    EXPECT_EQ(h.api->Sizes(), (std::vector<size_t>{4, 4}));
  }
  {
    // A failed upload of 2 keeps them pending; of the 4 offered next only
    // 2 fit beside them, the rest wait for the tick after.
    Harness h(4, {false});
    h.Offer(1, 2);
    h.Tick();
    h.WaitForUploads(1);
    h.Offer(3, 4);
    h.Tick();
    h.WaitForUploads(2);
    h.Tick();
    h.StopTicks();
    EXPECT_EQ(h.api->Sizes(), (std::vector<size_t>{2, 4, 2}));
    ASSERT_EQ(h.api->batches.size(), 3u);
    std::vector<uint64_t> second;
    for (const auto& q : h.api->batches[1]) second.push_back(q.id);
    EXPECT_EQ(second, (std::vector<uint64_t>{1, 2, 3, 4}));
  }
}

TEST(DigestQueueTest, ObfuscationAboveOneUploadsEmptyDigests) {
  for (int obf : {0, 1, 2}) {
    Harness h(10, {}, obf);
    h.Offer(1, 3);
    h.Tick(2);
    h.StopTicks();
    ASSERT_EQ(h.api->batches.size(), 1u);
    for (const auto& q : h.api->batches[0]) EXPECT_EQ(q.digest, obf > 1 ? "" : "select ?") << obf;
  }
}

TEST(DigestQueueTest, CloseSendsEverythingPendingInOneUpload) {
  Harness h(500);
  h.Offer(1, 150);
  h.q.Close();
  h.Tick(1);
  h.q.Join();
  EXPECT_EQ(h.api->Sizes(), std::vector<size_t>{150});
  EXPECT_TRUE(h.quit);
  auto rec = h.table.Task("SendDigestsToAPI");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->status, "ExitedOK");  // the last record before the end was a success
}

TEST(DigestQueueTest, ClosedTicksEndWithoutSending) {
  Harness h(500);
  h.Offer(1, 10);
  h.StopTicks();
  EXPECT_TRUE(h.api->Sizes().empty());
  EXPECT_TRUE(h.quit);
}

TEST(DigestQueueTest, ZeroSlotsIsAFault) {
  auto ticks = std::make_shared<TickChan>(1);
  core::sync::ManualClock clock;
  checkin::Table table(clock);
  try {
    DigestQueue q(10, 0, 0, std::make_shared<ScriptedApi>(), ticks, {}, table);
    FAIL() << "no fault";
  } catch (const process::Fault& f) {
    EXPECT_STREQ(f.what(), "invalid list capacity");
  }
}

// Against the HTTPS stand-in of the web API: the batches arrive as PUT
// /queries bodies, a 500 halves the next batch, and an API that does not
// answer never holds up an offer.
class DigestQueueApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tests::apistandin::PointApiClientAt(api_));
    client_ = api_client::NewClient("tok");
  }
  void WaitForRequests(size_t n) {
    for (int i = 0; i < 600 && api_.Requests().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(api_.Requests().size(), n);
  }
  static std::vector<uint64_t> Ids(const tests::netpeers::Recorded& r) {
    std::vector<uint64_t> ids;
    for (const auto& q : nlohmann::json::parse(r.body)) {
      EXPECT_EQ(q["digest"], "select * from t where id = ?");
      ids.push_back(std::stoull(q["id"].get<std::string>()));
    }
    return ids;
  }
  tests::netpeers::ApiStandin api_;
  std::shared_ptr<api_client::Client> client_;
};

TEST_F(DigestQueueApiTest, BatchesReachTheApiAndA500HalvesTheNext) {
  core::sync::ManualClock clock;
  checkin::Table table(clock);
  auto ticks = std::make_shared<TickChan>(0);
  DigestQueue q(500, 20000, 0, std::make_shared<QueriesApi>(client_), ticks, {}, table);
  for (uint64_t id = 1; id <= 100; ++id) {
    ASSERT_EQ(q.QueueQueryDigest(id, 0, "", "select * from t where id = ?", {}), kQueued);
  }
  api_.SetRules(R"([{"match": "/queries", "status": 500}])");
  ASSERT_TRUE(ticks->send(clock.Now()));
  WaitForRequests(1);
  api_.SetRules("[]");
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(ticks->send(clock.Now()));
  ticks->close();
  q.Join();
  auto seen = api_.Requests();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.path, "/v2/queries");
  }
  EXPECT_EQ(Ids(seen[0]).size(), 64u);
  std::vector<uint64_t> sent;
  for (size_t i = 1; i < seen.size(); ++i) {
    auto ids = Ids(seen[i]);
    sent.insert(sent.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(Ids(seen[1]).size(), 32u);
  ASSERT_EQ(sent.size(), 100u);
  for (uint64_t id = 1; id <= 100; ++id) EXPECT_EQ(sent[id - 1], id);
}

TEST_F(DigestQueueApiTest, ASilentApiNeverHoldsUpOffers) {
  core::sync::ManualClock clock;
  checkin::Table table(clock);
  auto ticks = std::make_shared<TickChan>(1);
  DigestQueue q(4, 20000, 0, std::make_shared<QueriesApi>(client_), ticks, {}, table);
  api_.SetRules(R"([{"match": "/queries", "hold": true}])");
  for (uint64_t id = 1; id <= 4; ++id) ASSERT_EQ(q.QueueQueryDigest(id, 0, "", "select ?", {}), kQueued);
  ASSERT_TRUE(ticks->send(clock.Now()));
  WaitForRequests(1);  // the sender now waits for the answer
  for (uint64_t id = 5; id <= 8; ++id) EXPECT_EQ(q.QueueQueryDigest(id, 0, "", "select ?", {}), kQueued);
  for (uint64_t id = 9; id <= 1000; ++id) EXPECT_EQ(q.QueueQueryDigest(id, 0, "", "select ?", {}), kQueueFull);
  // Offers answered while the upload hangs.
  EXPECT_EQ(api_.Requests().size(), 1u);
  api_.SetRules("[]");  // the answer at last
  ticks->close();
  q.Join();
}

}  // namespace
}  // namespace zq::agents::queries

#include "agents/queryagent/event_poster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/sync/event.h"
#include "tests/apistandin/fixture.h"
#include "tests/netpeers/standin.h"

namespace zq::agents::queryagent {
namespace {

using namespace std::chrono_literals;

api_client::Event Ev(const std::string& message) {
  api_client::Event ev;
  ev.type = "High Distinct Query Rate";
  ev.message = message;
  ev.level = "warn";
  return ev;
}

// A web API that never answers: Post keeps returning at once, the queue
// fills and further events are dropped, never waited for. When the API
// finally goes away the hung call fails and its failure is reported on the
// poster's task.
TEST(EventPoster, ApiThatNeverAnswersNeverHoldsThePoster) {
  std::optional<EventPoster> poster;
  std::atomic<int> failures{0};
  {
    tests::netpeers::ApiStandin api;
    ASSERT_NO_FATAL_FAILURE(tests::apistandin::PointApiClientAt(api, "/api"));
    api.SetRules(R"([{"match": "/events", "delay": 3600}])");
    poster.emplace(ClientEventSender(api_client::NewClient("tok")), 2);
    EXPECT_TRUE(poster->Post(Ev("first"), [&](const absl::Status&) { ++failures; }));
    for (int i = 0; i < 1000 && api.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(api.Requests().size(), 1u) << "the first event is being posted and hangs";
    EXPECT_TRUE(poster->Post(Ev("second")));
    EXPECT_TRUE(poster->Post(Ev("third")));
    EXPECT_FALSE(poster->Post(Ev("fourth"))) << "queue of 2 full: dropped at once";
    EXPECT_EQ(failures.load(), 0);
  }  // the stand-in ends: the hung call fails
  poster.reset();  // posts what is queued (failing fast now) and joins
  EXPECT_EQ(failures.load(), 1);
}

TEST(EventPoster, PostsInOrderAndReportsFailures) {
  std::vector<std::string> sent;
  std::vector<std::string> failed;
  {
    EventPoster poster([&](api_client::Event& ev) {
      sent.push_back(ev.message);
      return ev.message == "b" ? absl::UnavailableError("HTTP Status Code: 503") : absl::OkStatus();
    });
    for (const char* m : {"a", "b", "c"}) {
      poster.Post(Ev(m), [&, m](const absl::Status& st) { failed.push_back(std::string(m) + ":" +
                                                                           std::string(st.message())); });
    }
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(failed, (std::vector<std::string>{"b:HTTP Status Code: 503"}));
}

}  // namespace
}  // namespace zq::agents::queryagent

// The live capture's events and the no-traffic call, against the HTTPS
// web API stand-in.
#include "agents/snifferagent/capture_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "tests/apistandin/fixture.h"

namespace zq::agents::snifferagent {
namespace {

using ::testing::MatchesRegex;
using tests::apistandin::ApiStandinTest;

constexpr uint64_t kHost = 77;
constexpr const char* kProgram = "zq-mysql-query";

class CaptureEventsTest : public ApiStandinTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiStandinTest::SetUp());
    client_ = api_client::NewClient("tok-1");
    checkin::Setup(kProgram, "1.9.124", "# Built now at cafe42", client_);
  }

  // The check-in's entry for the "Pcap" task.
  nlohmann::json PcapTask() {
    nlohmann::json found;
    // Walks every check-in body and keeps the last "Pcap" entry, so the newest state wins when
    // several check-ins were sent.
    for (auto& body : Bodies("/checkin")) {
      for (auto& t : body["tasks"]) {
        if (t["name"] == "Pcap") found = t;
      }
    }
    return found;
  }

  std::shared_ptr<api_client::Client> client_;
};

void ExpectEvent(const nlohmann::json& b, const char* type, const char* level, const std::string& message,
                 uint32_t notBefore) {
  EXPECT_EQ(b["type"], type);
  EXPECT_EQ(b["level"], level);
  EXPECT_EQ(b["message"], message);
  EXPECT_EQ(b["host"], kHost);
  EXPECT_GE(b["start"].get<uint32_t>(), notBefore);
  // The id must be 32 lowercase hex characters.
  EXPECT_THAT(b["uuid"].get<std::string>(), MatchesRegex("[0-9a-f]{32}"));
}

// The event, then the capture's check-in state Error with the event's id
// (empty when the post failed), then a check-in at once; in dry-run mode
// no request at all.
TEST_F(CaptureEventsTest, NoTrafficCallPostsRecordsAndChecksIn) {
  const struct {
    const char* name;
    int eventStatus;
    bool dryRun;
  } cases[] = {{"posted", 200, false}, {"post refused", 500, false}, {"dry-run", 200, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first keeps the dry-run "no request" check and the body counts to this case alone.
    api_.ClearRequests();
    api_.SetRules(nlohmann::json::array({{{"match", "/events"}, {"status", c.eventStatus}},
                                         {{"match", "/checkin"}, {"status", 200}}})
                      .dump());
    auto pcap = checkin::StartWithTimeout("Pcap", std::chrono::nanoseconds(0));
    // Taken before the call, so the event's start second can be checked as no earlier than it.
    const auto before = static_cast<uint32_t>(std::time(nullptr));
    NotSniffed(client_, kHost, kProgram, c.dryRun, pcap)();
    if (c.dryRun) {
      EXPECT_TRUE(api_.Requests().empty());
      continue;
    }
    auto events = Bodies("/events");
    ASSERT_EQ(events.size(), 1u);
    ExpectEvent(events[0], "No TCP Captured", "info",
                "zq-mysql-query has not sniffed traffic for the past 61 minutes; restarting", before);
    auto task = PcapTask();
    ASSERT_FALSE(task.is_null()) << "no check-in with the capture's state";
    EXPECT_EQ(task["status"], "Error");
    // With a 200, the check-in carries the posted event's own uuid.
    EXPECT_EQ(task["event"], c.eventStatus == 200 ? events[0]["uuid"].get<std::string>() : "");
  }
}

TEST_F(CaptureEventsTest, IPv6CaptureFailedEvent) {
  api_.SetRules(R"([{"match": "/events", "status": 200}])");
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  // The creation error is appended as given after the program name and a colon.
  PostIPv6CaptureFailed(*client_, kHost, kProgram, "Error: setting filter [tcp] on eth0 failed: bad");
  auto events = Bodies("/events");
  ASSERT_EQ(events.size(), 1u);
  ExpectEvent(events[0], "IPv6 capture failed", "warn",
              "could not sniff IPv6 traffic on zq-mysql-query: Error: setting filter [tcp] on eth0 failed: bad",
              before);
}

}  // namespace
}  // namespace zq::agents::snifferagent

/*
 * Tests the check-in in four groups: StoredStatus and BuildSha as tables of cases, the State
 * handle over a Table on a ManualClock, the schedule functions, and Send, SendLoop and the events
 * against an API fixture whose recorded requests and bodies are checked along with the captured
 * log. The expected time stamps show the ManualClock starting at 1,700,000,000 seconds.
 */
#include "agents/checkin/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "absl/strings/str_cat.h"
#include "agents/checkin/status.h"
#include "core/sync/task.h"
#include "log/testing/captured_log.h"
#include "process/fault.h"
#include "tests/apistandin/fixture.h"

namespace zq::agents::checkin {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using tests::apistandin::ApiStandinTest;

constexpr uint64_t kHost = 7;
constexpr const char* kProgram = "zq-mysql-query";

// Only "Exited" is rewritten; the last cases show other statuses stored as given, whatever the
// previous one.
TEST(StoredStatusTest, ExitedTakesTheFormOfThePreviousStatus) {
  struct Case {
    const char* previous;
    const char* status;
    const char* stored;
  } cases[] = {
      {"", "Exited", "ExitedOK"},           {"OK", "Exited", "ExitedOK"},
      {"Started", "Exited", "ExitedOK"},    {"ExitedOK", "Exited", "ExitedOK"},
      {"Warn", "Exited", "ExitedWarn"},     {"ExitedWarn", "Exited", "ExitedWarn"},
      {"Error", "Exited", "Exited"},        {"Exited", "Exited", "Exited"},
      {"Bogus", "Exited", "Exited"},        {"Error", "OK", "OK"},
      {"ExitedOK", "Warn", "Warn"},         {"", "Started", "Started"},
      {"OK", "anything else", "anything else"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StoredStatus(c.previous, c.status), c.stored) << c.previous << " -> " << c.status;
  }
}

// "trailing " gives empty text because the last blank ends the string; " onlyblankfirst" because
// its only blank is first.
TEST(BuildShaTest, TextAfterTheLastBlankUnlessThatBlankIsFirst) {
  struct Case {
    const char* build;
    const char* sha;
  } cases[] = {
      {"zq-mysql-query 1.2.3 abc123", "abc123"}, {"v1 deadbeef", "deadbeef"}, {"nosha", ""},
      {" onlyblankfirst", ""},                   {"", ""},                   {"trailing ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildSha(c.build), c.sha) << c.build;
}

// A table on a manual clock; each record moves time on so time stamps
// show which record came last.
class HandleTest : public ::testing::Test {
 protected:
  // Declared before table_ because the Table keeps a reference to this clock.
  core::sync::ManualClock clock_;
  Table table_{clock_};

  std::string Stored(const std::string& task) {
    auto rec = table_.Task(task);
    return rec ? rec->status : "<none>";
  }
};

TEST_F(HandleTest, RecordsThroughTheHandle) {
  auto st = table_.StartWithTimeout("SampleStats", 0s);
  EXPECT_EQ(st->Name(), "SampleStats");
  EXPECT_EQ(Stored("SampleStats"), "Started");
  clock_.Advance(3s);
  st->Warn("slow");
  auto rec = table_.Task("SampleStats");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "Warn");
  EXPECT_EQ(rec->event, "slow");
  // Started at 1,700,000,000, then advanced 3 s before the Warn.
  EXPECT_EQ(rec->ts, 1'700'000'003u);
  // The absl::Status overload stores the status message as the event.
  st->Error(absl::UnavailableError("no route"));
  EXPECT_EQ(table_.Task("SampleStats")->event, "no route");
  st->Ok();  // an OK clears the event text
  EXPECT_EQ(Stored("SampleStats"), "OK");
  EXPECT_EQ(table_.Task("SampleStats")->event, "");
  EXPECT_TRUE(st->Unfinished());
  st->Exit();
  // The last record before Exit was OK, so "Exited" is stored as "ExitedOK".
  EXPECT_EQ(Stored("SampleStats"), "ExitedOK");
  EXPECT_FALSE(st->Unfinished());
}

// The last case shows that only the status just before Exit counts: Error then Ok ends as
// "ExitedOK".
TEST_F(HandleTest, ExitedFormsThroughTheHandle) {
  struct Case {
    std::function<void(State&)> before;
    const char* stored;
  } cases[] = {
      {[](State&) {}, "ExitedOK"},
      {[](State& s) { s.Warn("w"); }, "ExitedWarn"},
      {[](State& s) { s.Error("e"); }, "Exited"},
      {[](State& s) {
         s.Error("e");
         s.Ok();
       },
       "ExitedOK"},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string name = "task" + std::to_string(n++);
    // A fresh name per case, since a handle refuses records after Exit.
    auto st = table_.StartWithTimeout(name, 0s);
    c.before(*st);
    st->Exit();
    EXPECT_EQ(Stored(name), c.stored) << name;
  }
}

TEST_F(HandleTest, RecordingOnAnExitedHandleIsAFault) {
  auto st = table_.StartWithTimeout("forwardSamples", 0s);
  st->Exit();
  struct Case {
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {[&] { st->Ok(); }, "checkin OK for exited forwardSamples"},
      {[&] { st->Warn("x"); }, "checkin Warn for exited forwardSamples"},
      {[&] { st->Error("x"); }, "checkin Error for exited forwardSamples"},
      {[&] { st->Exit(); }, "checkin Exited for exited forwardSamples"},
  };
  for (auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no fault for " << c.text;
    } catch (const process::Fault& f) {
      EXPECT_EQ(f.text(), c.text);
    }
  }
  // None of the refused records changed what the first Exit stored.
  EXPECT_EQ(Stored("forwardSamples"), "ExitedOK");
}

// Subscribe replaces the callback, so the first one sees nothing after the second is set.
TEST_F(HandleTest, SubscriberSeesEveryStoredStatusAndCanBeReplaced) {
  auto st = table_.StartWithTimeout("Pcap", 0s);
  std::vector<std::string> first, second;
  st->Subscribe([&](const std::string& s) { first.push_back(s); });
  st->Ok();
  st->Warn("w");
  st->Subscribe([&](const std::string& s) { second.push_back(s); });
  st->Exit();
  EXPECT_THAT(first, ElementsAre("OK", "Warn"));
  EXPECT_THAT(second, ElementsAre("ExitedWarn"));
}

TEST_F(HandleTest, ExitGuardRecordsTheWayOut) {
  // Normal return.
  auto ok = table_.StartWithTimeout("normal", 0s);
  { ExitGuard g(ok); }
  EXPECT_EQ(Stored("normal"), "ExitedOK");

  // A fault unwinding the task: Error, then Exited, and the fault goes on.
  auto bad = table_.StartWithTimeout("faulty", 0s);
  std::vector<std::string> seen;
  bad->Subscribe([&](const std::string& s) { seen.push_back(s); });
  bad->Ok();
  // The guard's destructor runs while "boom" unwinds, so ExitByFault records Error and then
  // Exited.
  auto fault = process::CatchFault([&] {
    ExitGuard g(bad);
    throw process::Fault("boom");
  });
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->text(), "boom");
  // "OK" comes from the explicit Ok; "Error" and "Exited" come from ExitByFault, and Exited after
  // Error is stored plain.
  EXPECT_THAT(seen, ElementsAre("OK", "Error", "Exited"));
  EXPECT_EQ(Stored("faulty"), "Exited");

  // A guard over an already exited handle during unwinding does not turn
  // the fault into termination.
  auto done = table_.StartWithTimeout("done", 0s);
  done->Exit();
  // ExitByFault on an exited handle throws; the guard swallows that, so "late" arrives instead of
  // std::terminate.
  auto again = process::CatchFault([&] {
    ExitGuard g(done);
    throw process::Fault("late");
  });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text(), "late");
}

TEST_F(HandleTest, CondOkKeepsAReportedProblemAndGetReadsTheTable) {
  auto st = table_.StartWithTimeout("SampleMetrics", 0s);
  // Only "Started" is stored, so CondOk records "OK".
  st->CondOk();
  EXPECT_EQ(st->Get(), "OK");
  st->Warn("w");
  // The Warn is kept: CondOk does nothing while the last record is Warn or Error.
  st->CondOk();
  EXPECT_EQ(st->Get(), "Warn");
  st->Ok();
  EXPECT_EQ(st->Get(), "OK");
}

TEST_F(HandleTest, UpdateByNameAndSnapshot) {
  // A null client is enough for Setup; only Send uses it.
  table_.Setup(kProgram, "1.2.3", "zq-mysql-query 1.2.3 cafe42", nullptr);
  EXPECT_EQ(table_.Update("connectToMetrics", "Warn", "dial failed"), "Warn");
  // Exited after Warn is stored as "ExitedWarn" and, as every record replaces the event, clears
  // "dial failed".
  EXPECT_EQ(table_.Update("connectToMetrics", "Exited", ""), "ExitedWarn");
  auto snap = table_.Snapshot();
  EXPECT_EQ(snap.pid, getpid());
  EXPECT_EQ(snap.version, "1.2.3");
  EXPECT_EQ(snap.sha, "cafe42");
  EXPECT_EQ(snap.started, 1'700'000'000u);
  ASSERT_EQ(snap.tasks.size(), 1u);
  EXPECT_EQ(snap.tasks[0].status, "ExitedWarn");
  EXPECT_EQ(snap.tasks[0].event, "");
}

TEST(ScheduleTest, SecondWithinTheNextMinuteFromTokenHostAndMinute) {
  const uint32_t seed = CheckinSeed("token-a", 7);
  EXPECT_EQ(seed, CheckinSeed("token-a", 7));
  // A moment inside a minute and the whole minute itself.
  const core::ts::Ts inside(1'700'000'000);  // 20 s past a minute
  const core::ts::Ts minute(1'700'000'040);
  for (core::ts::Ts now : {inside, minute}) {
    core::ts::Ts next = NextCheckin(now, seed);
    // 1,700,000,000 is 20 s past a minute, so both moments round up to 1,700,000,040 and the
    // check-in falls in the 60 s that follow.
    EXPECT_GE(next.sec, 1'700'000'040u);
    EXPECT_LT(next.sec, 1'700'000'100u);
    EXPECT_EQ(next, NextCheckin(now, seed));
  }
  EXPECT_EQ(NextCheckin(inside, seed), NextCheckin(minute, seed));
  // On a whole minute NextCheckin is RandomlyWithinNext on that same minute.
  EXPECT_EQ(NextCheckin(minute, seed), minute.RandomlyWithinNext(60, seed));
  // Agents differing in token or host spread over the minute, and one agent
  // moves around from minute to minute.
  std::set<uint32_t> byAgent, byMinute;
  for (int i = 0; i < 20; ++i) {
    byAgent.insert(NextCheckin(minute, CheckinSeed("token-" + std::to_string(i), 7)).sec);
    byAgent.insert(NextCheckin(minute, CheckinSeed("token-a", i)).sec);
    // Only the second within the minute is kept, to show one seed's offset moving from minute to
    // minute.
    byMinute.insert(NextCheckin(core::ts::Ts(minute.sec + 60 * i), seed).sec % 60);
  }
  EXPECT_GT(byAgent.size(), 15u);
  EXPECT_GT(byMinute.size(), 8u);
}

// The seed is bytes 4..7 of MD5("<token>:<host>"); MD5("abc:1") is
// 7faac331 9aba94a0 0596f1e2 71d9da82 (md5sum).
TEST(ScheduleTest, SeedIsTheSecondWordOfTheDigest) { EXPECT_EQ(CheckinSeed("abc", 1), 0x9aba94a0u); }

// The check-in and events against the HTTPS stand-in.
class SendTest : public ApiStandinTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiStandinTest::SetUp());
    client_ = api_client::NewClient("tok-1");
    table_.Setup(kProgram, "1.2.3", "zq-mysql-query 1.2.3 cafe42", client_);
  }

  std::shared_ptr<api_client::Client> client_;
  // Declared before table_, which holds a reference to it.
  core::sync::ManualClock clock_;
  Table table_{clock_};
  // Captures debug lines too, so SendLoop's "Go again" line can be grepped.
  log::testing::CapturedLog log_{log::kDebug};
};

TEST_F(SendTest, CheckInCarriesTheAgentStatusAndEveryTask) {
  api_.SetRules(R"([{"match": "/checkin", "status": 200}])");
  auto st = table_.StartWithTimeout("SampleStats", 0s);
  clock_.Advance(5s);
  st->Warn("queue full");
  table_.Update("Pcap", "Error", "device gone");
  table_.Update("Pcap", "Exited", "");
  clock_.Advance(10s);
  table_.Send(kHost);

  auto seen = api_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v2/hosts/7/agents/zq-mysql-query/checkin");
  auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["pid"], getpid());
  EXPECT_EQ(body["version"], "1.2.3");
  EXPECT_EQ(body["started"], 1'700'000'000u);
  EXPECT_EQ(body["sha"], "cafe42");
  // The check-in time is the clock at Send: 1,700,000,000 plus 5 s plus 10 s.
  EXPECT_EQ(body["ts"], 1'700'000'015u);
  std::map<std::string, nlohmann::json> tasks;
  for (auto& t : body["tasks"]) tasks[t["name"]] = t;
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks["SampleStats"],
            nlohmann::json::parse(R"({"name":"SampleStats","status":"Warn","event":"queue full","ts":1700000005})"));
  // Error then Exited stores plain "Exited"; the empty event comes from the Exited record, and
  // both records were at 1,700,000,005.
  EXPECT_EQ(tasks["Pcap"], nlohmann::json::parse(R"({"name":"Pcap","status":"Exited","event":"","ts":1700000005})"));
  EXPECT_EQ(log_.Grep("checkin OK").size(), 1u);
}

TEST_F(SendTest, OutcomesAreLogged) {
  // Escaped for the regular expressions below.
  const std::string pid = "pid\\[" + std::to_string(getpid()) + "\\] ";
  struct Case {
    const char* rules;
    std::string line;  // a regular expression
  } cases[] = {
      {R"([{"match": "/checkin", "status": 200}])", "\\[INFO\\] " + pid + "checkin OK"},
      {R"([{"match": "/checkin", "status": 500}])",
       "\\[WARN\\] " + pid +
           "checkin failed: HTTP Status Code: 500 Internal Server Error \\[sending [0-9]+ bytes\\]"},
      {R"([{"match": "/checkin", "status": 204}])",
       "\\[INFO\\] " + pid + "checkin failed with http status 204 204 No Content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    api_.SetRules(c.rules);
    // Cleared per case so exactly one "checkin" line belongs to this Send.
    log_.Clear();
    table_.Send(kHost);
    auto lines = log_.Grep("checkin");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], MatchesRegex(c.line));
  }
}

// The loop checks in on its first tick, skips ticks before the scheduled
// second and checks in again at it. Ticks go through a rendezvous queue, so
// each send returns only when the loop took the tick; closing the queue ends
// the loop.
TEST_F(SendTest, LoopFollowsItsSchedule) {
  api_.SetRules(R"([{"match": "/checkin", "status": 200}])");
  auto ticks = std::make_shared<core::varadede::TickChan>(0);
  auto loop = core::sync::StartTask("SendLoop", [&] { table_.SendLoop("tok-1", kHost, ticks); });
  const core::ts::Ts first(1'700'000'000);
  // The loop derives its seed from the same token and host, so the test can predict the scheduled
  // second.
  const core::ts::Ts next = NextCheckin(first, CheckinSeed("tok-1", kHost));
  // A tick from 1970 after each tick returns only once the loop handled
  // the real one; the loop ignores it, as it is before any check-in time.
  auto tickAt = [&](uint32_t sec) {
    // The loop reads this clock for the check-in time and for the next schedule, so it is set to
    // the tick's second first.
    clock_.Advance(core::ts::Ts(sec).Time() - clock_.Now());
    ASSERT_TRUE(ticks->send(core::ts::Ts(sec).Time()));
    ASSERT_TRUE(ticks->send(core::ts::Ts(0).Time()));
  };
  // The loop reads the clock after it took the tick: let each check-in
  // reach the stand-in before the clock moves on.
  auto awaitCheckins = [&](size_t n) {
    // Polls for up to about 10 s (2000 × 5 ms).
    for (int i = 0; i < 2000 && Bodies("/checkin").size() < n; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  tickAt(first.sec);
  awaitCheckins(1);
  // Both ticks here and the next fall before the scheduled second and send nothing.
  tickAt(first.sec + 1);
  tickAt(next.sec - 1);
  tickAt(next.sec);
  awaitCheckins(2);
  tickAt(next.sec + 1);
  // Closing makes recv return empty, which ends the loop so Join returns.
  ticks->close();
  loop.Join();
  auto bodies = Bodies("/checkin");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["ts"], first.sec);
  EXPECT_EQ(bodies[1]["ts"], next.sec);
  auto again = log_.Grep("Checkin done! Go again at");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0],
            "[DEBUG] pid[" + std::to_string(getpid()) + "] \tCheckin done! Go again at " + std::to_string(next.sec));
  EXPECT_EQ(log_.Grep("checkin OK").size(), 2u);
}

TEST_F(SendTest, StartupAndShutdownEvents) {
  // Events take their start second from clock_, so both carry 1,700,000,000.
  SendStartupEvent(*client_, kHost, kProgram, "1.2.3", clock_);
  SendShutdownEvent(*client_, kHost, "zq-mysql-query 1.2.3 stopped: signal received (terminated)", clock_);
  auto bodies = Bodies("/v2/events");
  ASSERT_EQ(bodies.size(), 2u);
  struct Want {
    const char* type;
    const char* message;
  } want[] = {{"Agent Startup", "zq-mysql-query starting version 1.2.3"},
              {"Agent Shutdown", "zq-mysql-query 1.2.3 stopped: signal received (terminated)"}};
  for (size_t i = 0; i < 2; ++i) {
    auto& b = bodies[i];
    EXPECT_EQ(b["type"], want[i].type);
    EXPECT_EQ(b["message"], want[i].message);
    EXPECT_EQ(b["level"], "info");
    EXPECT_EQ(b["host"], kHost);
    EXPECT_EQ(b["start"], 1'700'000'000u);
    EXPECT_EQ(b["group"], "system");
    EXPECT_THAT(b["uuid"].get<std::string>(), MatchesRegex("[0-9a-f]{32}"));
  }
  EXPECT_NE(bodies[0]["uuid"], bodies[1]["uuid"]);
  EXPECT_EQ(log_.Grep("sent agent startup event to API").size(), 1u);
  EXPECT_EQ(log_.Grep("sending shutdown event").size(), 1u);

  // Failures are only logged.
  api_.SetRules(R"([{"match": "/events", "status": 500}])");
  log_.Clear();
  SendStartupEvent(*client_, kHost, kProgram, "1.2.3", clock_);
  SendShutdownEvent(*client_, kHost, "bye", clock_);
  EXPECT_EQ(log_.Grep("could not send agent startup event to API").size(), 1u);
  auto shut = log_.Grep("could not send shutdown event: HTTP Status Code: 500");
  EXPECT_EQ(shut.size(), 1u);
}

// Many tasks record through their handles and by name while check-ins run;
// a subscriber takes a lock of its own inside the handle's lock, as the
// feature mirror does.
TEST_F(SendTest, ConcurrentRecordsAndCheckIns) {
  api_.SetRules(R"([{"match": "/checkin", "status": 200}])");
  // Taken inside the handle's lock by each subscriber, to exercise that lock order under
  // concurrency.
  std::mutex featureLock;
  std::atomic<int> mirrored{0};
  std::vector<core::sync::Task> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(core::sync::StartTask("rec" + std::to_string(i), [&, i] {
      auto st = table_.StartWithTimeout("task" + std::to_string(i), 0s);
      st->Subscribe([&](const std::string&) {
        std::lock_guard<std::mutex> l(featureLock);
        ++mirrored;
      });
      ExitGuard g(st);
      for (int k = 0; k < 200; ++k) {
        if (k % 3 == 0) st->Warn(absl::StrCat("w", k));
        else st->Ok();
        // By-name updates contend for the same table lock as the handle records and the check-ins.
        table_.Update("byname" + std::to_string(i), "OK", "");
      }
    }));
  }
  // These check-ins run while the tasks are still recording.
  for (int k = 0; k < 3; ++k) table_.Send(kHost);
  for (auto& t : tasks) t.Join();
  table_.Send(kHost);
  // Per task: 200 records in the loop plus the Exited from the guard makes 201; Started came
  // before Subscribe and is not seen.
  EXPECT_EQ(mirrored.load(), 4 * 201);
  auto bodies = Bodies("/checkin");
  ASSERT_EQ(bodies.size(), 4u);
  auto last = bodies.back()["tasks"];
  // Four handle tasks plus four by-name tasks.
  EXPECT_EQ(last.size(), 8u);
  for (auto& t : last) {
    std::string name = t["name"];
    // The loop ends at k = 199 and 199 % 3 is 1, so Ok is the last record and Exited is stored as
    // "ExitedOK".
    EXPECT_EQ(t["status"], name.starts_with("task") ? "ExitedOK" : "OK") << name;
  }
}

}  // namespace
}  // namespace zq::agents::checkin

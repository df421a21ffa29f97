// The check-in of a task of the wiring tells how the task ended: a normal
// return stores "ExitedOK"; a fault records "Error" and then "Exited", and
// the runner's next run starts a new record ("Started"), so a task that
// keeps faulting never looks healthy to the web API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/snifferagent/wiring.h"
#include "core/sync/clock.h"
#include "keelhold/keelhold.h"
#include "process/fault.h"

namespace zq::agents::snifferagent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The ticker's own task may still read its clock after a test returns.
core::sync::ManualClock& Clock() {
  static auto* clock = new core::sync::ManualClock();
  return *clock;
}

std::string Stored(const std::string& task) {
  auto rec = checkin::Default().Task(task);
  return rec ? rec->status : "";
}

TEST(TaskCheckin, AFaultIsErrorThenExitedAndTheNextRunStartsAnew) {
  auto ticker = core::varadede::New(1s, 1s, Clock());
  TaskSubscription subs(ticker, "TaskCheckinFaulty");
  std::vector<std::string> seen;  // what the handles stored, in order
  std::vector<std::string> atStart;
  int runs = 0;
  const uint64_t faults = keelhold::Run([&] {
    CheckedIn(subs, "TaskCheckinFaulty", [&](const std::shared_ptr<checkin::State>& state, const auto& sub) {
      atStart.push_back(Stored("TaskCheckinFaulty"));
      EXPECT_TRUE(ticker->IsSubscribed("TaskCheckinFaulty"));
      EXPECT_NE(sub, nullptr);
      state->Subscribe([&](const std::string& s) { seen.push_back(s); });
      state->Ok();
      if (++runs < 3) throw process::Fault("boom");
    });
  });
  EXPECT_EQ(faults, 2u);
  EXPECT_THAT(atStart, ElementsAre("Started", "Started", "Started"));
  EXPECT_THAT(seen, ElementsAre("OK", "Error", "Exited", "OK", "Error", "Exited", "OK", "ExitedOK"));
  EXPECT_EQ(Stored("TaskCheckinFaulty"), "ExitedOK");
  EXPECT_FALSE(ticker->IsSubscribed("TaskCheckinFaulty")) << "a normal return unsubscribes";
  ticker->Stop();
}

// A fault that ends the last run leaves "Exited" (after "Error") in the
// table: what the check-ins send once the runner gave up.
TEST(TaskCheckin, ATaskThatEndsByAFaultIsNotExitedOK) {
  auto ticker = core::varadede::New(1s, 1s, Clock());
  TaskSubscription subs(ticker, "TaskCheckinGaveUp");
  auto fault = process::CatchFault([&] {
    CheckedIn(subs, "TaskCheckinGaveUp", [](const auto&, const auto&) { throw process::Fault("again"); });
  });
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->text(), "again");
  EXPECT_EQ(Stored("TaskCheckinGaveUp"), "Exited");
  // The fault left the subscription for a next run to replace.
  EXPECT_TRUE(ticker->IsSubscribed("TaskCheckinGaveUp"));
  subs.Take()->Unsubscribe();
  ticker->Stop();
}

// The reporting helpers' view of a handle: Ok, Exit, and the fault's way
// out.
TEST(TaskCheckin, ReportOfAHandle) {
  auto ok = checkin::StartWithTimeout("TaskCheckinReportOk", 0ns);
  {
    const reporting::TaskReport r = ReportOf(ok);
    r.Ok();
    const reporting::ExitReport leave(r);
  }
  EXPECT_EQ(Stored("TaskCheckinReportOk"), "ExitedOK");
  auto bad = checkin::StartWithTimeout("TaskCheckinReportFault", 0ns);
  const reporting::TaskReport r = ReportOf(bad);
  auto fault = process::CatchFault([&] {
    const reporting::ExitReport leave(r);
    throw process::Fault("sender");
  });
  ASSERT_TRUE(fault);
  EXPECT_EQ(Stored("TaskCheckinReportFault"), "Exited");
}

}  // namespace
}  // namespace zq::agents::snifferagent

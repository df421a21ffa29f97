#include "agents/prof/prof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "absl/strings/escaping.h"
#include "agents/prof/cpu_profile.h"
#include "agents/prof/heap_profile.h"
#include "agents/prof/task_profiles.h"
#include "agents/prof/wait_profiles.h"
#include "core/sync/chan.h"
#include "core/sync/event.h"
#include "core/sync/mutex.h"
#include "core/sync/select.h"
#include "core/sync/task.h"
#include "core/sync/wait_profile.h"
#include "log/testing/captured_log.h"
#include "tests/apistandin/fixture.h"
#include "tests/netpeers/peers.h"

// Named, exported workloads the profiles must show.
extern "C++" {
[[gnu::noinline]] void ParkedInTaskForProfile(const zq::core::sync::Event& ev);
[[gnu::noinline]] zq::core::sync::Task StartTaskForProfile(const zq::core::sync::Event& ev);
[[gnu::noinline]] double BurnCpuForProfile(double seconds);
[[gnu::noinline]] void AllocateForHeapProfile(std::vector<std::unique_ptr<char[]>>& keep, int n, size_t size);
[[gnu::noinline]] void WaitInQueueForBlockProfile(zq::core::sync::Chan<int>& ch);
[[gnu::noinline]] void SendToQueueForBlockProfile(zq::core::sync::Chan<int>& ch);
[[gnu::noinline]] void WaitInSelectForBlockProfile(zq::core::sync::Chan<int>& ch);
[[gnu::noinline]] void ContendForMutexProfile(zq::core::sync::Mutex& mu, uint64_t& guarded, int n);
}

// Each workload does something after its call, so that the call is not a
// tail call and the workload keeps its own frame.
volatile int g_after = 0;

void ParkedInTaskForProfile(const zq::core::sync::Event& ev) {
  ev.Wait();
  g_after = g_after + 1;
}

zq::core::sync::Task StartTaskForProfile(const zq::core::sync::Event& ev) {
  return zq::core::sync::StartTask("parked", [&ev] { ParkedInTaskForProfile(ev); });
}

double BurnCpuForProfile(double seconds) {
  timespec start{}, now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  volatile double x = 1;
  for (;;) {
    for (int i = 0; i < 100000; ++i) x = x * 1.0000001 + 0.0000001;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    double used = static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
    if (used >= seconds) break;
  }
  return x;
}

void AllocateForHeapProfile(std::vector<std::unique_ptr<char[]>>& keep, int n, size_t size) {
  for (int i = 0; i < n; ++i) {
    keep.emplace_back(new char[size]);
    keep.back()[0] = static_cast<char>(i);
  }
}

void WaitInQueueForBlockProfile(zq::core::sync::Chan<int>& ch) {
  ch.recv();
  g_after = g_after + 1;
}

void SendToQueueForBlockProfile(zq::core::sync::Chan<int>& ch) {
  ch.send(1);
  g_after = g_after + 1;
}

void WaitInSelectForBlockProfile(zq::core::sync::Chan<int>& ch) {
  zq::core::sync::Select().Recv(ch, [](std::optional<int>) {}).WaitFor(std::chrono::seconds(10));
  g_after = g_after + 1;
}

void ContendForMutexProfile(zq::core::sync::Mutex& mu, uint64_t& guarded, int n) {
  for (int i = 0; i < n; ++i) {
    std::lock_guard<zq::core::sync::Mutex> g(mu);
    for (int k = 0; k < 50; ++k) guarded = guarded * 3 + k;
  }
  g_after = g_after + 1;
}

namespace zq::agents::prof {
namespace {

using ::testing::HasSubstr;
using tests::apistandin::ApiStandinTest;
using tests::netpeers::TempDir;

// Runs `go tool pprof` (an independent reader of the format) on the bytes.
struct PprofOutput {
  int status = -1;
  std::string text;
};

PprofOutput Pprof(const std::string& bytes, const std::string& args) {
  TempDir dir;
  const std::string file = dir.path() + "/profile.pb.gz";
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string cmd = "HOME=" + dir.path() + " go tool pprof " + args + " " + file + " 2>&1";
  PprofOutput out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.text.append(buf.data(), n);
  out.status = pclose(p);
  return out;
}

// The function of the first row of "pprof -top" (flat order).
std::string TopFunction(const std::string& top) {
  std::istringstream in(top);
  std::string line;
  bool rows = false;
  while (std::getline(in, line)) {
    if (line.find("flat%") != std::string::npos) {
      rows = true;
      continue;
    }
    if (rows && !line.empty()) {
      std::istringstream f(line);
      std::string col, name;
      for (int i = 0; i < 5; ++i) f >> col;
      std::getline(f >> std::ws, name);
      return name;
    }
  }
  return "";
}

struct sigaction CurrentProf() {
  struct sigaction sa {};
  sigaction(SIGPROF, nullptr, &sa);
  return sa;
}

TEST(OptionTest, Errors) {
  struct Case {
    const char* option;
    const char* error;  // "" for valid
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/1m/2m", "prof: option 'cpu/1m/2m' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"heap/soon", "prof: bad duration in option 'heap/soon': time: invalid duration \"soon\""},
      {"disk/5m", "prof: bad profile type in option 'disk/5m'"},
      {"heap/5m", ""},
      {"cpu/30s", ""},
      {"goroutine/1h", ""},
      {"threadcreate/1m", ""},
      {"block/10s", ""},
      {"mutex/10s", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseProfileOption(c.option);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok()) << c.option << ": " << r.status();
    } else {
      ASSERT_FALSE(r.ok()) << c.option;
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
  auto heap = ParseProfileOption("heap/5m");
  ASSERT_TRUE(heap.ok());
  EXPECT_EQ(heap->kind, "heap");
  EXPECT_EQ(heap->interval, std::chrono::minutes(5));
}

TEST(OptionTest, BadOptionInstallsNothing) {
  auto before = CurrentProf();
  auto client = api_client::NewClient("tok");
  for (const char* bad : {"cpu", "disk/5m", "heap/x"}) {
    EXPECT_FALSE(Profile(*client, 7, "zq-mysql-query", bad).ok());
  }
  EXPECT_EQ(CurrentProf().sa_handler, before.sa_handler);
  EXPECT_EQ(HeapRate(), 0);
}

TEST(CpuProfileTest, BusyFunctionIsOnTop) {
  auto before = CurrentProf();
  ASSERT_TRUE(StartCpuProfile().ok());
  EXPECT_FALSE(StartCpuProfile().ok());  // one at a time
  BurnCpuForProfile(0.6);
  auto bytes = StopCpuProfile();
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  // The timer is off and no handler is left behind.
  itimerval it{};
  getitimer(ITIMER_PROF, &it);
  EXPECT_EQ(it.it_interval.tv_usec, 0);
  EXPECT_EQ(it.it_value.tv_usec, 0);
  auto after = CurrentProf();
  EXPECT_TRUE(after.sa_handler == before.sa_handler || after.sa_handler == SIG_IGN);
  EXPECT_FALSE(after.sa_flags & SA_SIGINFO);

  auto raw = Pprof(*bytes, "-raw");
  ASSERT_EQ(raw.status, 0) << raw.text;
  EXPECT_THAT(raw.text, HasSubstr("PeriodType: cpu nanoseconds"));
  EXPECT_THAT(raw.text, HasSubstr("samples/count cpu/nanoseconds"));
  EXPECT_THAT(raw.text, HasSubstr("BurnCpuForProfile"));
  auto top = Pprof(*bytes, "-top -flat");
  ASSERT_EQ(top.status, 0) << top.text;
  EXPECT_THAT(TopFunction(top.text), HasSubstr("BurnCpuForProfile")) << top.text;
  // The caller chain is there too: the test body called the burner.
  auto peek = Pprof(*bytes, "-peek BurnCpuForProfile");
  EXPECT_THAT(peek.text, HasSubstr("CpuProfileTest_BusyFunctionIsOnTop_Test::TestBody")) << peek.text;
}

TEST(HeapProfileTest, SampledAllocationsInUseAndFreed) {
  EXPECT_EQ(SetHeapRate(kHeapSampleRate), 0);
  std::vector<std::unique_ptr<char[]>> keep;
  AllocateForHeapProfile(keep, 2000, 1024);  // 2 MB in use
  auto bytes = WriteHeapProfile();
  ASSERT_TRUE(bytes.ok());
  auto raw = Pprof(*bytes, "-raw");
  ASSERT_EQ(raw.status, 0) << raw.text;
  EXPECT_THAT(raw.text, HasSubstr("alloc_objects/count alloc_space/bytes inuse_objects/count inuse_space/bytes"));
  EXPECT_THAT(raw.text, HasSubstr("AllocateForHeapProfile"));
  auto top = Pprof(*bytes, "-top -sample_index=inuse_space -unit=B");
  EXPECT_THAT(TopFunction(top.text), HasSubstr("AllocateForHeapProfile")) << top.text;
  auto traces = Pprof(*bytes, "-traces -sample_index=inuse_space -unit=B -focus=AllocateForHeapProfile");
  EXPECT_THAT(traces.text, HasSubstr("AllocateForHeapProfile"));

  // Freed (the list's own storage, grown inside the function, too):
  // nothing in use any more, the allocations stay counted.
  keep.clear();
  keep.shrink_to_fit();
  auto after = WriteHeapProfile();
  ASSERT_TRUE(after.ok());
  auto inuse = Pprof(*after, "-top -sample_index=inuse_space -focus=AllocateForHeapProfile");
  EXPECT_EQ(TopFunction(inuse.text), "") << inuse.text;
  auto alloc = Pprof(*after, "-top -sample_index=alloc_space -focus=AllocateForHeapProfile");
  EXPECT_THAT(TopFunction(alloc.text), HasSubstr("AllocateForHeapProfile")) << alloc.text;
  EXPECT_EQ(SetHeapRate(0), kHeapSampleRate);
}

TEST(TaskProfilesTest, EveryTaskStack) {
  core::sync::Event release;
  core::sync::Task parked = StartTaskForProfile(release);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // parked by now, almost surely
  auto stacks = WriteTaskStacksProfile();
  release.Fire();
  parked.Join();
  ASSERT_TRUE(stacks.ok());
  auto raw = Pprof(*stacks, "-raw");
  ASSERT_EQ(raw.status, 0) << raw.text;
  EXPECT_THAT(raw.text, HasSubstr("goroutine/count"));
  EXPECT_THAT(raw.text, HasSubstr("ParkedInTaskForProfile"));
  EXPECT_THAT(raw.text, HasSubstr("task:[parked]"));
  EXPECT_THAT(raw.text, HasSubstr("TaskProfilesTest_EveryTaskStack_Test::TestBody"));  // this thread too
  EXPECT_THAT(raw.text, ::testing::Not(HasSubstr("unavailable")));  // every thread answered
  // No handler is left for the stack request signal.
  struct sigaction sa {};
  sigaction(SIGRTMIN + 3, nullptr, &sa);
  EXPECT_FALSE(sa.sa_flags & SA_SIGINFO);
}

TEST(TaskProfilesTest, StacksThatStartedTasks) {
  core::sync::Event release;
  release.Fire();
  StartTaskForProfile(release).Join();  // ended tasks stay counted
  auto bytes = WriteThreadCreateProfile();
  ASSERT_TRUE(bytes.ok());
  auto raw = Pprof(*bytes, "-raw");
  ASSERT_EQ(raw.status, 0) << raw.text;
  EXPECT_THAT(raw.text, HasSubstr("threadcreate/count"));
  EXPECT_THAT(raw.text, HasSubstr("zq::core::sync::StartTask"));
  EXPECT_THAT(raw.text, HasSubstr("StartTaskForProfile"));
  EXPECT_THAT(raw.text, HasSubstr("task:[parked]"));
  EXPECT_THAT(raw.text, ::testing::Not(HasSubstr("CreatingStack")));  // the registry's own frame
}

// A wait that blocked shows the function that waited, whichever way it
// waited on the queue.
struct BlockedWait {
  const char* name;
  const char* waiter;  // the function the profile must show
  // Makes the waiter block once, bounded; true when it surely blocked
  // (otherwise the case is repeated).
  bool (*run)();
};

// A rendezvous queue takes a try_send only while a receiver is blocked in
// recv(), so a hand-over is a receive that really waited.
bool BlockInDirectReceive() {
  core::sync::Chan<int> ch(0);
  auto receiver = core::sync::StartTask("block-receiver", [&ch] { WaitInQueueForBlockProfile(ch); });
  bool sent = false;
  for (int i = 0; i < 5000 && !sent; ++i) {
    sent = ch.try_send(i);
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!sent) ch.close();
  receiver.Join();
  return sent;
}

// A rendezvous send's offer is visible (size 1) only once the sender waits
// for it to be taken, so taking it then ends a send that really waited.
bool BlockInDirectSend() {
  core::sync::Chan<int> ch(0);
  auto sender = core::sync::StartTask("block-sender", [&ch] { SendToQueueForBlockProfile(ch); });
  bool offered = false;
  for (int i = 0; i < 5000 && !offered; ++i) {
    offered = ch.size() == 1;
    if (!offered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (offered) {
    ch.recv();
  } else {
    ch.close();
  }
  sender.Join();
  return offered;
}

// The item comes after a pause; under load it may come first, so the case
// repeats until the profile shows the wait.
bool BlockInSelect() {
  core::sync::Chan<int> ch(1);
  auto receiver = core::sync::StartTask("block-selector", [&ch] { WaitInSelectForBlockProfile(ch); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.send(1);
  receiver.Join();
  return false;
}

TEST(WaitProfilesTest, BlockedWaitShowsItsStack) {
  const BlockedWait cases[] = {
      {"direct receive", "WaitInQueueForBlockProfile", BlockInDirectReceive},
      {"direct send", "SendToQueueForBlockProfile", BlockInDirectSend},
      {"select receive", "WaitInSelectForBlockProfile", BlockInSelect},
  };
  for (const BlockedWait& c : cases) {
    SCOPED_TRACE(c.name);
    StartWaitProfile(core::sync::WaitProfile::kBlock);
    EXPECT_EQ(core::sync::BlockProfileRate(), kBlockProfileRate);
    std::string text;
    for (int round = 0; round < 10; ++round) {
      const bool blocked = c.run();
      auto bytes = WriteWaitProfile(core::sync::WaitProfile::kBlock);
      ASSERT_TRUE(bytes.ok());
      auto raw = Pprof(*bytes, "-raw");
      ASSERT_EQ(raw.status, 0) << raw.text;
      text = raw.text;
      if (blocked || text.find(c.waiter) != std::string::npos) break;
    }
    StopWaitProfile(core::sync::WaitProfile::kBlock);
    EXPECT_EQ(core::sync::BlockProfileRate(), 0);
    EXPECT_THAT(text, HasSubstr("PeriodType: contentions count"));
    EXPECT_THAT(text, HasSubstr("contentions/count delay/nanoseconds"));
    EXPECT_THAT(text, HasSubstr(c.waiter));
    // The recording machinery itself is not part of the stack.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("RecordBlocked")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("CurrentStack")));
  }
}

TEST(WaitProfilesTest, ContendedLockShowsItsStack) {
  StartWaitProfile(core::sync::WaitProfile::kMutex);
  EXPECT_EQ(core::sync::MutexProfileFraction(), kMutexProfileFraction);
  core::sync::Mutex mu;
  uint64_t guarded = 0;
  // Four threads on one lock contend for it many times; one in ten is
  // sampled. Repeated (bounded) in case a round was not contended enough.
  std::string text;
  for (int round = 0; round < 10; ++round) {
    std::vector<core::sync::Task> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.push_back(core::sync::StartTask("contender", [&] { ContendForMutexProfile(mu, guarded, 20000); }));
    }
    for (auto& t : tasks) t.Join();
    auto bytes = WriteWaitProfile(core::sync::WaitProfile::kMutex);
    ASSERT_TRUE(bytes.ok());
    auto raw = Pprof(*bytes, "-raw");
    ASSERT_EQ(raw.status, 0) << raw.text;
    text = raw.text;
    if (text.find("ContendForMutexProfile") != std::string::npos) break;
  }
  StopWaitProfile(core::sync::WaitProfile::kMutex);
  EXPECT_EQ(core::sync::MutexProfileFraction(), 0);
  EXPECT_THAT(text, HasSubstr("contentions/count delay/nanoseconds"));
  EXPECT_THAT(text, HasSubstr("zq::core::sync::Mutex::LockSlow"));
  EXPECT_THAT(text, HasSubstr("ContendForMutexProfile"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("RecordContended")));
  // Switched off, the table is gone: an empty profile, still well formed.
  auto empty = WriteWaitProfile(core::sync::WaitProfile::kMutex);
  ASSERT_TRUE(empty.ok());
  auto raw = Pprof(*empty, "-raw");
  EXPECT_EQ(raw.status, 0) << raw.text;
  EXPECT_THAT(raw.text, ::testing::Not(HasSubstr("ContendForMutexProfile")));
}

// The task against the stand-in: uploads every interval, each accepted by
// the independent reader, and everything switched off when it returns.
class ProfileTaskTest : public ApiStandinTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiStandinTest::SetUp());
    client_ = api_client::NewClient("tok");
  }

  // Runs the task until `uploads` requests reached the stand-in (bounded).
  std::vector<std::string> Run(const std::string& option, size_t uploads) {
    core::sync::Event stop;
    absl::Status result;
    auto task = core::sync::StartTask(
        "Profile", [&] { result = ProfileUntil(*client_, 7, "zq-mysql-query", option, &stop); });
    std::vector<std::string> bodies;
    runningBlockRate_ = runningMutexFraction_ = 0;
    runningHeapRate_ = -1;
    for (int i = 0; i < 300 && bodies.size() < uploads; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      runningBlockRate_ = std::max(runningBlockRate_, core::sync::BlockProfileRate());
      runningMutexFraction_ = std::max(runningMutexFraction_, core::sync::MutexProfileFraction());
      bodies.clear();
      for (auto& r : api_.Requests()) bodies.push_back(r.path + "\n" + r.body);
      // Once something was uploaded the task surely runs with its rates.
      if (!bodies.empty()) runningHeapRate_ = HeapRate();
    }
    stop.Fire();
    task.Join();
    EXPECT_TRUE(result.ok()) << result;
    return bodies;
  }

  static std::string Decode(const std::string& pathAndBody) {
    std::string body = pathAndBody.substr(pathAndBody.find('\n') + 1);
    std::string bytes;
    EXPECT_TRUE(absl::Base64Unescape(nlohmann::json::parse(body).get<std::string>(), &bytes));
    return bytes;
  }

  std::shared_ptr<api_client::Client> client_;
  int64_t runningBlockRate_ = 0, runningMutexFraction_ = 0;  // seen while the task ran
  long runningHeapRate_ = -1;                                 // seen after its first upload
  log::testing::CapturedLog log_;
};

TEST_F(ProfileTaskTest, UploadsEveryKindEachInterval) {
  for (const char* kind : {"cpu", "heap", "block", "mutex", "goroutine", "threadcreate"}) {
    SCOPED_TRACE(kind);
    api_.ClearRequests();
    log_.Clear();
    auto before = CurrentProf();
    auto bodies = Run(std::string(kind) + "/100ms", 2);
    ASSERT_GE(bodies.size(), 2u);
    for (const auto& b : bodies) {
      EXPECT_EQ(b.substr(0, b.find('\n')), std::string("/v2/hosts/7/agents/zq-mysql-query/profiles/") + kind);
      auto raw = Pprof(Decode(b), "-raw");
      EXPECT_EQ(raw.status, 0) << raw.text;
    }
    EXPECT_EQ(log_.Grep(std::string("will send ") + kind + " profile every 100ms").size(), 1u);
    EXPECT_GE(log_.Grep(std::string("sent ") + kind + " profile").size(), 2u);
    // Block and mutex sampling only while their task runs.
    EXPECT_EQ(runningBlockRate_, std::string(kind) == "block" ? 10 : 0);
    EXPECT_EQ(runningMutexFraction_, std::string(kind) == "mutex" ? 10 : 0);
    EXPECT_EQ(runningHeapRate_, std::string(kind) == "heap" ? kHeapSampleRate : 0);
    EXPECT_EQ(HeapRate(), 0);
    EXPECT_EQ(core::sync::BlockProfileRate(), 0);
    EXPECT_EQ(core::sync::MutexProfileFraction(), 0);
    EXPECT_FALSE(CpuProfileRunning());
    auto after = CurrentProf();
    EXPECT_TRUE(after.sa_handler == before.sa_handler || after.sa_handler == SIG_IGN);
  }
}

// The heap task samples at its own rate while it runs and gives back the
// rate it found.
TEST_F(ProfileTaskTest, HeapRateBeforeTheTaskIsRestored) {
  constexpr long kEarlier = 1 << 20;
  const long before = SetHeapRate(kEarlier);
  auto bodies = Run("heap/200ms", 1);
  EXPECT_GE(bodies.size(), 1u);
  EXPECT_EQ(runningHeapRate_, kHeapSampleRate);
  EXPECT_EQ(SetHeapRate(before), kEarlier);
}

TEST_F(ProfileTaskTest, FailedUploadIsLoggedAndTheNextIntervalFollows) {
  api_.SetRules(R"([{"match": "/profiles", "status": 500}])");
  auto bodies = Run("heap/200ms", 2);
  EXPECT_GE(bodies.size(), 2u);
  auto warn = log_.Grep("error sending heap profile:");
  ASSERT_GE(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr("[WARN]"));
  EXPECT_THAT(warn[0], HasSubstr("error sending heap profile: HTTP Status Code: 500"));
}

}  // namespace
}  // namespace zq::agents::prof

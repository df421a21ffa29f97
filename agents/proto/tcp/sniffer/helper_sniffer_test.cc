// The capture helper program: started through posix_spawn with the fixed
// argument list, its stream read through a pipe, its standard error in the
// log, its end interrupting the agent. Stand-ins live in tests/capture-helper.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agents/proto/tcp/sniffer/capture_filter.h"
#include "agents/proto/tcp/sniffer/live_test_peer.h"
#include "agents/proto/tcp/sniffer/sniffer_factory.h"
#include "core/signals/signals.h"
#include "core/sync/task.h"
#include "log/testing/captured_log.h"
#include "tests/pcapwriter/pcap_writer.h"
#include "tests/recording/recording_handler.h"

namespace zq::agents::proto::tcp::sniffer {
namespace {

namespace fs = std::filesystem;

std::atomic<int> g_interrupts{0};

// The agent's signal loop, so that the helper's self-interrupt is seen.
void StartSignalLoop() {
  static bool started = [] {
    core::sync::StartTask("signals", [] {
      core::signals::HandleStandardSignals([](int) { g_interrupts++; });
    });
    return true;
  }();
  (void)started;
}

class HelperSniffer : public ::testing::Test {
 protected:
  void SetUp() override {
    StartSignalLoop();
    dir_ = fs::temp_directory_path() / ("zq-helper-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A copy of a stand-in with the mode the agent accepts.
  std::string Helper(const std::string& name, mode_t mode = 0750) {
    fs::path to = dir_ / name;
    fs::copy_file(fs::path(ZQ_SOURCE_DIR "/tests/capture-helper") / name, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), mode);
    return to.string();
  }
  stream::TcpConnectionHandlerFactory Factory() {
    auto t = transcript_;
    return [t] {
      auto h = std::make_unique<tests::recording::RecordingHandler>(t);
      h->policy = [](bool, stream::TcpReader&) { return stream::DecoderResponse::kConsumed; };
      return h;
    };
  }
  fs::path dir_;
  std::shared_ptr<std::vector<std::string>> transcript_ = std::make_shared<std::vector<std::string>>();
};

std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(HelperSniffer, FixedArgumentsStreamAndSelfInterrupt) {
  std::string helper = Helper("zq-dump-replay");
  fs::path argv = dir_ / "argv";
  ::setenv("ZQ_HELPER_ARGV", argv.c_str(), 1);
  ::setenv("ZQ_HELPER_FIXTURE", ZQ_SOURCE_DIR "/tests/fixtures/mysql/any_sll.pcap", 1);
  CaptureSettings s;
  s.bufferSize = 8388608;
  s.snapLen = 65535;
  int before = g_interrupts;
  log::testing::CapturedLog captured;
  SnifferOrError sn = NewTcpDumpHelper(helper, "127.0.0.1:3306", s, nullptr, Factory());
  ASSERT_TRUE(sn.ok()) << sn.status();
  auto events = std::make_shared<ConnectionEventQueue>(100);
  (*sn)->ConnectionEvent = events;
  EXPECT_EQ((*sn)->device, "helper");
  ASSERT_TRUE((*sn)->Run(100).ok()) << "the end of the stream ends the loop";
  captured.WaitFor("zq-dump exited");
  const std::string log = captured.Text();

  EXPECT_EQ(Lines(argv),
            (std::vector<std::string>{"-i", "any", "-B", "8", "-s", "65535", "-q", "-p", "-n", "-w",
                                      "-", "-f",
                                      "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 3306) "
                                      "or (src host 127.0.0.1 and src port 3306))"}));
  std::map<int, int> seen;
  while (auto e = events->try_recv()) seen[int(*e)]++;
  EXPECT_EQ(seen[1], 1);
  EXPECT_NE(log.find("zq-dump finished with exit code: <nil>"), std::string::npos) << log;
  EXPECT_NE(log.find("zq-dump exited"), std::string::npos) << log;
  for (int i = 0; i < 500 && g_interrupts.load() <= before; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(g_interrupts.load(), before) << "the helper's end interrupts the agent";
}

// A helper that ends before its stream's header fails the open, and what
// it said on its standard error reaches the log unchanged, on a line of its
// own and before its exit line: also when a process it left behind says it
// after the helper itself has ended.
TEST_F(HelperSniffer, HelperThatExitsAtOnce) {
  const struct {
    const char* helper;
    const char* lastWords;
  } cases[] = {
      {"zq-dump-exit", "zq-dump-exit: no capture for you\n"},
      {"zq-dump-exit-late", "zq-dump-exit-late: no capture, said late\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helper);
    std::string helper = Helper(c.helper);
    CaptureSettings s;
    s.bufferSize = 1 << 20;
    s.snapLen = 65535;
    log::testing::CapturedLog captured;
    SnifferOrError sn = NewTcpDumpHelper(helper, "127.0.0.1:3306", s, nullptr, Factory());
    captured.WaitFor("zq-dump finished with exit code:");
    const std::string log = captured.Text();
    ASSERT_FALSE(sn.ok());
    EXPECT_EQ(std::string(sn.status().message()).rfind("OpenOffline<\"" + helper + "\"> failed: ", 0), 0u)
        << sn.status();
    const size_t at = log.find(c.lastWords);
    const size_t exitLine = log.find("zq-dump finished with exit code: exit status 3");
    ASSERT_NE(at, std::string::npos) << log;
    ASSERT_NE(exitLine, std::string::npos) << log;
    EXPECT_TRUE(at == 0 || log[at - 1] == '\n') << log;
    EXPECT_LT(at, exitLine) << log;
  }
}

// A helper whose stream is of a link type the decoder does not read (what
// tcpdump -i any writes unless told -y LINUX_SLL) is refused and stopped,
// instead of a capture that sees nothing.
TEST_F(HelperSniffer, StreamOfAnotherLinkTypeIsRefused) {
  std::string helper = Helper("zq-dump-replay");
  const fs::path stream = dir_ / "sll2.pcap";
  tests::pcapwriter::PcapFile f(276);
  f.Add(tests::pcapwriter::BuildIPv4(tests::pcapwriter::IPv4{}, tests::pcapwriter::BuildTcp({})));
  ASSERT_TRUE(f.WriteTo(stream.string()));
  ::setenv("ZQ_HELPER_ARGV", (dir_ / "argv").c_str(), 1);
  ::setenv("ZQ_HELPER_FIXTURE", stream.c_str(), 1);
  CaptureSettings s;
  s.bufferSize = 1 << 20;
  s.snapLen = 65535;
  log::testing::CapturedLog captured;
  SnifferOrError sn = NewTcpDumpHelper(helper, "127.0.0.1:3306", s, nullptr, Factory());
  ASSERT_FALSE(sn.ok());
  EXPECT_EQ(std::string(sn.status().message()),
            "the stream of capture helper \"" + helper +
                "\" has link type LINUX_SLL2 (276); supported link types: NULL (0), EN10MB (1), LINUX_SLL (113); "
                "the helper must write LINUX_SLL, as \"tcpdump -y LINUX_SLL -i any\" does");
  captured.WaitFor("zq-dump finished with exit code:");
  EXPECT_NE(captured.Text().find("zq-dump finished with exit code:"), std::string::npos) << captured.Text();
}

TEST_F(HelperSniffer, UnsafeHelperFilesAreNotStarted) {
  CaptureSettings s;
  std::string wide = Helper("zq-dump-exit", 0755);
  SnifferOrError sn = NewTcpDumpHelper(wide, "127.0.0.1:3306", s, nullptr, Factory());
  ASSERT_FALSE(sn.ok());
  EXPECT_NE(std::string(sn.status().message()).find("more permissive than"), std::string::npos)
      << sn.status();
  sn = NewTcpDumpHelper((dir_ / "missing").string(), "127.0.0.1:3306", s, nullptr, Factory());
  EXPECT_NE(std::string(sn.status().message()).find("Could not stat() file"), std::string::npos);
  if (::geteuid() == 0) {
    std::string foreign = Helper("zq-dump-exit");
    ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
    sn = NewTcpDumpHelper(foreign, "127.0.0.1:3306", s, nullptr, Factory());
    EXPECT_NE(std::string(sn.status().message()).find("is owned by uid 4321"), std::string::npos)
        << sn.status();
  }
  // No binds: the filter cannot be made and nothing is started.
  sn = NewTcpDumpHelper(Helper("zq-dump-exit"), "[2001:db8::1]:3306", s, nullptr, Factory());
  EXPECT_NE(std::string(sn.status().message()).find("composeBPF error: any()"), std::string::npos);
}

// A helper that never ends by itself is killed once the sniffer has ended,
// and its end is reported as the kill. This one is also slow to write its
// stream's header, which comes in two pieces: the sniffer is made once the
// whole header is there.
TEST_F(HelperSniffer, HelperKilledWhenTheSnifferEnds) {
  std::string helper = Helper("zq-dump-trickle");
  ::setenv("ZQ_HELPER_FIXTURE", ZQ_SOURCE_DIR "/tests/fixtures/mysql/any_sll.pcap", 1);
  ::setenv("ZQ_HELPER_HEADER_PAUSE", "0.5", 1);
  CaptureSettings s;
  s.bufferSize = 1 << 20;
  s.snapLen = 65535;
  log::testing::CapturedLog captured;
  SnifferOrError sn = NewTcpDumpHelper(helper, "127.0.0.1:3306", s, nullptr, Factory());
  ::unsetenv("ZQ_HELPER_HEADER_PAUSE");
  ASSERT_TRUE(sn.ok()) << sn.status();
  EXPECT_EQ((*sn)->handle->Datalink(), kDltLinuxSll);
  auto events = std::make_shared<ConnectionEventQueue>(1000);
  (*sn)->ConnectionEvent = events;
  std::thread loop([&] { EXPECT_TRUE((*sn)->Run(100).ok()); });
  // Once the loop runs (its first connection is seen), end it: it notices
  // at its next packet, and the stand-in keeps sending.
  EXPECT_TRUE(events->recv_for(std::chrono::seconds(10)).has_value());
  (*sn)->group->BreakLoops();
  loop.join();
  captured.WaitFor("zq-dump finished with exit code:");
  const std::string log = captured.Text();
  EXPECT_NE(log.find("sniffer exited, killing helper"), std::string::npos) << log;
  EXPECT_NE(log.find("zq-dump finished with exit code: signal: Killed"), std::string::npos) << log;
  EXPECT_EQ(log.find("zq-dump exited"), std::string::npos) << log;
}

// Real tcpdump behind the wrapper: live packets reach the sniffer, and the
// helper does not outlive it. tcpdump may end on its own first (a packet
// written after the pipe closed ends it cleanly), so either end is right.
TEST_F(HelperSniffer, TcpdumpWrapperLiveAndEndsWithTheSniffer) {
  if (::geteuid() != 0) GTEST_SKIP() << "tcpdump needs capture rights";
  testing::PingServer server;
  std::string helper = Helper("zq-dump-tcpdump");
  CaptureSettings s;
  s.bufferSize = 4 << 20;
  s.snapLen = 65535;
  log::testing::CapturedLog captured;
  SnifferOrError sn = NewTcpDumpHelper(helper, "127.0.0.1:" + std::to_string(server.port()), s,
                                       nullptr, Factory());
  ASSERT_TRUE(sn.ok()) << sn.status();
  auto events = std::make_shared<ConnectionEventQueue>(100);
  (*sn)->ConnectionEvent = events;
  std::thread loop([&] { EXPECT_TRUE((*sn)->Run(100).ok()); });
  std::map<int, int> seen;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(testing::Ping(server.port()));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen[4] + seen[5] < 3 && std::chrono::steady_clock::now() < deadline) {
    if (auto e = events->recv_for(std::chrono::milliseconds(50))) seen[int(*e)]++;
  }
  EXPECT_EQ(seen[1], 3);
  // End the capture: the loop notices at its next packet.
  (*sn)->group->BreakLoops();
  for (int i = 0; i < 50 && (*sn)->handle; i++) {
    testing::Ping(server.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  loop.join();
  captured.WaitFor("zq-dump finished with exit code:");
  const std::string log = captured.Text();
  // Killed, or ended on its own at the closed pipe (also while the kill is
  // on its way): either way the end is reported.
  EXPECT_NE(log.find("zq-dump finished with exit code:"), std::string::npos) << log;
  EXPECT_TRUE(log.find("sniffer exited, killing helper") != std::string::npos ||
              log.find("zq-dump exited") != std::string::npos)
      << log;
  EXPECT_NE(log.find("listening on any"), std::string::npos) << "tcpdump's standard error is logged";
}

}  // namespace
}  // namespace zq::agents::proto::tcp::sniffer

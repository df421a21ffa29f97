// The log file and syslog targets, against a real temp directory and real
// unix sockets bound by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/log.h"
#include "log/process_logger.h"
#include "log/syslog.h"

namespace zq::log {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// Owns a fresh directory made by mkdtemp and removes it and its contents on destruction; operator/
// joins a name to it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zq-logtarget-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Binds a unix socket of the given type at path to play the daemon; a stream socket also listens,
// so the sink's connect lands in the backlog.
int Bind(int type, const std::string& path) {
  int fd = socket(AF_UNIX, type, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ADD_FAILURE() << "bind " << path << ": " << strerror(errno);
  }
  if (type == SOCK_STREAM) listen(fd, 4);
  return fd;
}

// One datagram, or empty after a second.
std::string RecvDatagram(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) != 1) return "";
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  // A failed or empty receive also gives the empty string.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Bytes of a stream up to and including the first newline.
std::string RecvLine(int fd) {
  std::string out;
  char c;
  // Reads one byte at a time so nothing past the newline is consumed, and the next call starts at
  // the following message.
  while (out.empty() || out.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    // A second without data, or a closed peer, ends the read with whatever was gathered.
    if (poll(&p, 1, 1000) != 1 || recv(fd, &c, 1, 0) != 1) break;
    out.push_back(c);
  }
  return out;
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Pid() { return std::to_string(getpid()); }

// Matches the header's time: a month abbreviation, the day padded with a blank to two places, then
// hours, minutes and seconds.
const char* kStamp = "[A-Z][a-z][a-z] [ 1-3][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]";

TEST(SyslogTest, DatagramMessageFormat) {
  TempDir dir;
  int server = Bind(SOCK_DGRAM, dir / "log");
  // Nothing is bound at the first path, so the dial must go on to the second.
  auto sink = SyslogSink::Dial("zq-mysql-query", {dir / "missing", dir / "log"});
  ASSERT_TRUE(sink.ok()) << sink.status();
  (*sink)->WriteLine("[INFO] pid[1] started\n");
  (*sink)->WriteLine("no newline");
  EXPECT_THAT(RecvDatagram(server), MatchesRegex(std::string("<6>") + kStamp + " zq-mysql-query\\[" +
                                                 Pid() + "\\]: \\[INFO\\] pid\\[1\\] started\n"));
  // This message gets its newline from WriteLine.
  EXPECT_THAT(RecvDatagram(server),
              MatchesRegex(std::string("<6>") + kStamp + " zq-mysql-query\\[[0-9]+\\]: no newline\n"));
  close(server);
}

TEST(SyslogTest, DatagramAtAnyPathIsPreferredOverStreamAtAnEarlierOne) {
  TempDir dir;
  int stream = Bind(SOCK_STREAM, dir / "stream");
  int dgram = Bind(SOCK_DGRAM, dir / "dgram");
  // The stream path comes first in the list, yet the datagram pass covers every path before any
  // stream attempt.
  auto sink = SyslogSink::Dial("t", {dir / "stream", dir / "dgram"});
  ASSERT_TRUE(sink.ok());
  (*sink)->WriteLine("x\n");
  EXPECT_THAT(RecvDatagram(dgram), MatchesRegex(".*t\\[[0-9]+\\]: x\n"));
  close(stream);
  close(dgram);
}

TEST(SyslogTest, StreamSocketWhenNoDatagramSocket) {
  TempDir dir;
  int server = Bind(SOCK_STREAM, dir / "log");
  auto sink = SyslogSink::Dial("t", {dir / "missing", dir / "log"});
  ASSERT_TRUE(sink.ok());
  // The sink already connected during Dial, so its connection waits in the backlog and accept
  // returns at once.
  int conn = accept(server, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  (*sink)->WriteLine("one\n");
  (*sink)->WriteLine("two\n");
  EXPECT_THAT(RecvLine(conn), MatchesRegex(std::string("<6>") + kStamp + " t\\[[0-9]+\\]: one\n"));
  EXPECT_THAT(RecvLine(conn), MatchesRegex(".*: two\n"));
  close(conn);
  close(server);
}

TEST(SyslogTest, NoDaemonIsTheDeliveryError) {
  TempDir dir;
  { std::ofstream(dir / "plain") << "not a socket"; }
  // A regular file refuses the connect and the missing path has nothing, so both socket types fail
  // at both paths.
  auto sink = SyslogSink::Dial("t", {dir / "missing", dir / "plain"});
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.status().message(), "Unix syslog delivery error");
}

TEST(SyslogTest, FailedSendReconnectsOnceToARestartedDaemon) {
  TempDir dir;
  int server = Bind(SOCK_DGRAM, dir / "log");
  auto sink = SyslogSink::Dial("t", {dir / "log"});
  ASSERT_TRUE(sink.ok());
  close(server);  // the daemon restarts at the same path
  // Bind fails on a path that still exists, so the old socket file is removed before the new
  // daemon binds.
  unlink((dir / "log").c_str());
  server = Bind(SOCK_DGRAM, dir / "log");
  (*sink)->WriteLine("after restart\n");
  // The send on the stale connection fails, and WriteLine's one reconnect finds the new socket and
  // sends again.
  EXPECT_THAT(RecvDatagram(server), MatchesRegex(".*: after restart\n"));
  close(server);
}

// Install targets last: each test leaves the process writer replaced.
TEST(UseTargetTest, UseSyslogTurnsDateOffAndKeepsSourceMark) {
  TempDir dir;
  int server = Bind(SOCK_DGRAM, dir / "log");
  // At this level the expected line carries the caller's file and line.
  SetLevel(kSource);
  ASSERT_TRUE(UseSyslogAt("zq", {dir / "log"}).ok());
  // Printf sits on the next line, and the mark must carry that line number.
  const int line = __LINE__ + 1;
  Printf("hello {}", 1);
  // Reset before the checks, so a failing expectation does not leave later tests at the source
  // level.
  SetLevel(kInfo);
  EXPECT_THAT(RecvDatagram(server),
              MatchesRegex(std::string("<6>") + kStamp + " zq\\[" + Pid() + "\\]: target_test.cc:" +
                           std::to_string(line) + ": \\[INFO\\] pid\\[" + Pid() + "\\] hello 1\n"));
  // UseSyslogAt copies the old marks but then turns the date off on the new logger.
  EXPECT_FALSE(CurrentLogger().marks().dateTime);
  close(server);
}

TEST(UseTargetTest, UseSyslogFailureKeepsTheOldWriter) {
  TempDir dir;
  // Only the address is compared: a failed switch must leave the same logger installed.
  processLogger* before = &CurrentLogger();
  absl::Status s = UseSyslogAt("zq", {dir / "none"});
  EXPECT_EQ(s.message(), "Unix syslog delivery error");
  EXPECT_EQ(&CurrentLogger(), before);
}

TEST(UseTargetTest, UseLogfileWritesDatedLinesAndFailureKeepsOldTarget) {
  TempDir dir;
  processLogger* before = &CurrentLogger();
  absl::Status bad = UseLogfile(dir / "missing/agent.log");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(&CurrentLogger(), before);

  // UseLogfile copies the current marks, so the date set here must appear in the file.
  CurrentLogger().SetDateTime(true);
  ASSERT_TRUE(UseLogfile(dir / "agent.log", {.MaxSize = 1 << 20}).ok());
  SetLevel(kWarn);
  Warnf("capture stopped");
  // This line is below the warn level; the regex must match the whole file, so only the warning
  // may be there.
  Printf("hidden");
  SetLevel(kInfo);
  EXPECT_THAT(ReadFile(dir / "agent.log"),
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[WARN\\] capture stopped\n"));
}

// The fatal line reaches the file before the process ends with status 1.
TEST(UseTargetDeathTest, FatalLineLandsInTheLogFile) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this temp dir
  TempDir dir;
  EXPECT_EXIT(
      {
        if (!UseLogfile(dir / "agent.log").ok()) _exit(3);
        SetLevel(kInfo);
        Fatalf("cannot open {}", "device");
      },
      ::testing::ExitedWithCode(1), "");
  // The parent reads the file after the child has exited, so the fatal line was written before the
  // process ended.
  EXPECT_THAT(ReadFile(dir / "agent.log"),
              MatchesRegex(".* \\[FATAL\\] pid\\[[0-9]+\\] cannot open device\n"));
}

}  // namespace
}  // namespace zq::log

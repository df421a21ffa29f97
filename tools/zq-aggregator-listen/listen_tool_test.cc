// The zq-aggregator-listen program itself: options, errors, its JSON lines
// and its clean-up.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

// The program under test, started with its output on pipes.
class Program {
 public:
  // Forks and, in the child, points stdout and stderr at the pipes' write ends, then execs
  // ZQ_LISTEN_BIN with args; exit status 127 means the exec failed. dup2 clears O_CLOEXEC on the
  // new descriptors 1 and 2, while every original pipe end closes on exec. The parent closes its
  // copies of the write ends, so a read returns end of file once the child has gone.
  explicit Program(std::vector<std::string> args) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // argv points into this process's own copies of bin and args, which stay alive until execv
      // replaces the process; execv needs the trailing nullptr.
      std::vector<char*> argv;
      std::string bin = ZQ_LISTEN_BIN;
      argv.push_back(bin.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  // If the child has not been reaped yet, it is killed and waited for, so no test leaves a running
  // listener or a zombie behind.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads from one of the pipes until `done` holds for all read so far, the
  // pipe ends or 10 s pass; returns all read so far.
  std::string ReadUntil(bool stderrPipe, const std::function<bool(const std::string&)>& done) {
    // Text is gathered per pipe across calls, so a later call also sees what an earlier one read;
    // for example, the second stderr ReadUntil in PrintsPointsAndCleansUp still finds the earlier
    // "malformed text line".
    std::string& acc = stderrPipe ? errText_ : outText_;
    int fd = stderrPipe ? err_ : out_;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done(acc) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // The 100 ms poll timeout lets the loop recheck the deadline while nothing arrives; a poll
      // error or interruption is simply retried.
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      // Zero means the child closed the pipe (it exited) and negative means a read error; either
      // way reading stops and the caller gets what has come so far.
      if (n <= 0) break;
      acc.append(buf, n);
    }
    return acc;
  }
  std::string ReadUntil(bool stderrPipe, const std::string& part) {
    return ReadUntil(stderrPipe, [&](const std::string& acc) { return acc.find(part) != std::string::npos; });
  }

  // Reads until a whole line beginning with `prefix` is there.
  std::string ReadLine(bool stderrPipe, const std::string& prefix) {
    // True only once the prefix is followed by a newline somewhere after it, so the caller can cut
    // out the complete line.
    return ReadUntil(stderrPipe, [&](const std::string& acc) {
      size_t at = acc.find(prefix);
      return at != std::string::npos && acc.find('\n', at) != std::string::npos;
    });
  }

  // Polls with WNOHANG every 10 ms, up to 1000 times (about 10 s). Returns the exit status, or 128
  // plus the signal number as shells report it (SIGKILL gives 137), or -1 on timeout; after a
  // timeout pid_ stays set, so the destructor still kills the child.
  int Wait() {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }

  // Bytes written to the stdout pipe and not read yet.
  int UnreadOutput() const {
    int n = 0;
    return ::ioctl(out_, FIONREAD, &n) == 0 ? n : -1;
  }
  // F_GETPIPE_SZ is Linux-specific and gives the pipe's capacity in bytes.
  int OutputPipeSize() const { return ::fcntl(out_, F_GETPIPE_SZ); }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string outText_, errText_;
};

// mkdtemp replaces the X's to make a new, unique directory; the destructor removes it with
// everything inside.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/zq-listen-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

void SendUdp(const std::string& addr, const std::vector<uint8_t>& bytes) {
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::close(fd);
}

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ListenToolTest, Help) {
  Program p({"--help"});
  // "--format" is awaited because it appears late in the usage text, so the usage line has been
  // read by then.
  std::string out = p.ReadUntil(false, "--format");
  EXPECT_NE(out.find("usage: zq-aggregator-listen"), std::string::npos);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(ListenToolTest, BadArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "nothing to listen on"},
      {{"--bogus"}, "unknown argument \"--bogus\""},
      {{"--udp"}, "--udp needs a value"},
      {{"--udp", "127.0.0.1:0", "--format", "xml"}, "unknown format \"xml\""},
      {{"--udp", "127.0.0.1"}, "lacks \":port\""},
  };
  // Every bad invocation must print its message on stderr and exit with status 1.
  for (Case& c : cases) {
    Program p(c.args);
    std::string err = p.ReadUntil(true, c.error);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(p.Wait(), 1) << err;
  }
}

TEST(ListenToolTest, RefusesAnExistingSocketPath) {
  TempDir dir;
  auto path = dir.path / "aggr.sock";
  // A plain file stands at the path; the program must refuse to use it and must leave its content
  // untouched, as the read-back below checks.
  std::ofstream(path) << "someone else's";
  Program p({"--unix", path.string()});
  std::string err = p.ReadUntil(true, "exists");
  EXPECT_NE(err.find("cannot listen on " + path.string() + ": the path exists"), std::string::npos) << err;
  EXPECT_EQ(p.Wait(), 1);
  std::ifstream in(path);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "someone else's");
}

TEST(ListenToolTest, ReportsAPortInUse) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port, and getsockname reads it back; the socket stays
  // bound until the end of the test so that the program's bind hits EADDRINUSE.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  Program p({"--udp", addr});
  std::string err = p.ReadUntil(true, "in use");
  EXPECT_NE(err.find("cannot listen on udp " + addr + ": Address already in use"), std::string::npos) << err;
  EXPECT_EQ(p.Wait(), 1);
  ::close(fd);
}

// Points as JSON lines, malformed input reported and skipped, and the
// socket file removed on SIGTERM.
TEST(ListenToolTest, PrintsPointsAndCleansUp) {
  TempDir dir;
  auto path = dir.path / "aggr.sock";
  Program p({"--unix", path.string(), "--udp", "127.0.0.1:0"});
  std::string err = p.ReadLine(true, "listening on udp:");
  size_t at = err.find("listening on udp:");
  ASSERT_NE(at, std::string::npos) << err;
  // 17 is the length of "listening on udp:"; the rest of that line is the bound address with the
  // port the kernel chose.
  std::string addr = err.substr(at + 17, err.find('\n', at) - at - 17);
  ASSERT_TRUE(std::filesystem::exists(path));

  // One datagram holding three text lines: a valid point, a malformed line that should only
  // produce a report on stderr, and a point whose value is NaN and which has no host.
  SendUdp(addr, Text("7 host.queries.tput 12.5 g\nbroken line\nagents.x.count NaN c"));
  SendUdp(addr, {0, 5, 0});  // a frame whose header is cut short
  std::vector<uint8_t> frame = {0, 28, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0x65, 0x53, 0xf1, 0x00,
                                0x40, 0x29, 0, 0, 0, 0, 0, 0, 'd', 2, 'n', 0xff};
  SendUdp(addr, frame);
  // Waiting for the frame's point (type d) also covers the text points, since the test expects
  // them before it in the output.
  std::string out = p.ReadUntil(false, "\"type\":\"d\"");
  std::vector<nlohmann::json> lines;
  for (size_t pos = 0; pos < out.size();) {
    size_t lf = out.find('\n', pos);
    if (lf == std::string::npos) break;
    lines.push_back(nlohmann::json::parse(out.substr(pos, lf - pos)));
    pos = lf + 1;
  }
  // Three points: two from the text datagram and one from the full frame; the broken line and the
  // short frame produce none.
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0]["host"], 7);
  EXPECT_EQ(lines[0]["name"], "host.queries.tput");
  EXPECT_EQ(lines[0]["value"], 12.5);
  EXPECT_EQ(lines[0]["type"], "g");
  // A text line with no timestamp gives no "ts" key at all, rather than a zero.
  EXPECT_FALSE(lines[0].contains("ts"));
  EXPECT_EQ(lines[0]["source"], "udp:" + addr);
  // NaN cannot be a JSON number, so it is written as a string.
  EXPECT_EQ(lines[1]["value"], "NaN");
  EXPECT_EQ(lines[1]["host"], 0);
  EXPECT_EQ(lines[2]["host"], 9);
  EXPECT_EQ(lines[2]["ts"], 0x6553f100);
  EXPECT_EQ(lines[2]["value"], 12.5);
  EXPECT_EQ(lines[2]["name"], "n\xef\xbf\xbd");  // invalid UTF-8 replaced
  // Both problems go to stderr; this wait makes sure the later report (the short frame's) has
  // arrived.
  err = p.ReadUntil(true, "shorter than its 16-byte header");
  EXPECT_NE(err.find("malformed text line"), std::string::npos) << err;
  EXPECT_NE(err.find("shorter than its 16-byte header"), std::string::npos) << err;

  // SIGTERM is a clean stop: exit status 0, and the unix socket file is removed.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace

// A reader that lags behind fills the pipe; the stop signal then arrives
// while a write is blocked. Every line must still come out whole.
TEST(ListenToolTest, StopSignalDuringABlockedWriteTearsNoLine) {
  TempDir dir;
  Program p({"--udp", "127.0.0.1:0"});
  std::string err = p.ReadLine(true, "listening on udp:");
  size_t at = err.find("listening on udp:");
  ASSERT_NE(at, std::string::npos) << err;
  std::string addr = err.substr(at + 17, err.find('\n', at) - at - 17);

  std::string batch;
  // Each batch holds 400 one-line points in a single datagram, so whole batches show up as
  // multiples of 400 output lines.
  for (int i = 0; i < 400; ++i) batch += "3 host.queries.q" + std::to_string(i) + ".tput 1 c\n";
  int pipeSize = p.OutputPipeSize();
  ASSERT_GT(pipeSize, 0);
  // Within a page of full: pages are filled one at a time.
  auto full = [&] { return p.UnreadOutput() >= pipeSize - 4096; };
  // Up to 100 batches, 20 ms apart, are sent while nothing reads stdout, until the pipe is nearly
  // full.
  for (int round = 0; round < 100 && !full(); ++round) {
    SendUdp(addr, Text(batch));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(full()) << "the listener never filled its output pipe: " << p.UnreadOutput();
  SendUdp(addr, Text(batch));  // one more, so a write is surely blocked
  // The first signal cuts the blocked write short; the second lands in the
  // write of the rest, which finds the pipe still full.
  for (int i = 0; i < 2; ++i) {
    // The 100 ms pauses let each signal be handled before the next one arrives.
    p.Signal(SIGTERM);
    std::this_thread::sleep_for(100ms);
  }

  // The predicate never holds, so reading goes on until end of file (the program has exited) or
  // the 10 s deadline.
  std::string out = p.ReadUntil(false, [](const std::string&) { return false; });  // up to the end
  EXPECT_EQ(p.Wait(), 0);
  ASSERT_FALSE(out.empty());
  // A final byte that is not a newline would mean the last line was cut off.
  EXPECT_EQ(out.back(), '\n');
  size_t lines = 0;
  for (size_t pos = 0; pos < out.size();) {
    size_t lf = out.find('\n', pos);
    ASSERT_NE(lf, std::string::npos);
    // Parsing without exceptions returns a discarded value for a torn line, so the failure can
    // name the line and show its text.
    auto j = nlohmann::json::parse(out.substr(pos, lf - pos), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "torn line " << lines << ": " << out.substr(pos, lf - pos);
    pos = lf + 1;
    ++lines;
  }
  EXPECT_EQ(lines % 400, 0u) << "a batch was cut short";
}

// Exit statuses and last lines of the process guards, seen from outside:
// each case runs zq-guard-probe as a child process.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef ZQ_GUARD_PROBE
#error "ZQ_GUARD_PROBE must name the probe program"
#endif

namespace {

// A default Child, with pid and both descriptors at -1, is what Start returns when a pipe cannot
// be made.
struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  int err = -1;  // its standard error
};

// Forks and execs the probe with args after its path. The child's standard output and error go to
// fresh pipes, and the parent keeps only the read ends, so its reads see end of file once the
// child's write ends are closed.
Child Start(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  Child c;
  c.pid = ::fork();
  // In the child, descriptors 1 and 2 become the pipes' write ends. A failed execv exits 127,
  // which Wait reports as 127.
  if (c.pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    std::vector<char*> argv;
    std::string probe = ZQ_GUARD_PROBE;
    argv.push_back(probe.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(probe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  c.out = out[0];
  c.err = err[0];
  return c;
}

// Reads until end of file or error, then closes fd, so it blocks until every writer of the pipe
// has gone.
std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Reads one byte at a time so nothing past the newline is consumed. The newline is dropped and fd
// stays open.
std::string ReadLine(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

// A normal exit gives its status and a signal gives 128 plus its number, so a SIGKILL reads as
// 137.
int Wait(const Child& c) {
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Finished {
  int status;
  std::string err;
};

// Standard error is drained before the wait, so a child that writes more than the pipe holds
// cannot block forever.
Finished RunProbe(const std::vector<std::string>& args) {
  Child c = Start(args);
  ::close(c.out);
  std::string err = ReadAll(c.err);
  return {Wait(c), err};
}

TEST(Guards, FatalExitStatusesAndLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* line;  // nullptr: nothing written
  } cases[] = {
      {{"fatal", "1", "4"}, 1, "[FATAL] pid[PID] invalid binding x@y"},
      {{"fatal", "9", "3"}, 9, "[FATAL] pid[PID] invalid binding x@y"},
      {{"fatal", "5", "0"}, 5, nullptr},  // DISABLED: no line, same status
      {{"fatalln", "4"}, 4, "[FATAL] pid[PID] bad proxy: 42\n"},
  };
  // Side by side: each case is a process start.
  std::vector<Child> children;
  // Every child starts before any is read, so the process starts overlap.
  for (const Case& c : cases) children.push_back(Start(c.args));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Child& child = children[i];
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ::close(child.out);
    std::string err = ReadAll(child.err);
    EXPECT_EQ(Wait(child), c.status);
    // Level 0 writes no line but keeps the status, so standard error must be empty.
    if (c.line == nullptr) {
      EXPECT_EQ(err, "");
    } else {
      std::string want = c.line;
      // The pid is known only to the parent after fork, so it replaces PID in the expected line.
      want.replace(want.find("PID"), 3, std::to_string(child.pid));
      EXPECT_NE(err.find(want), std::string::npos) << err;
    }
  }
}

TEST(Guards, FaultOnTheMainTaskIs125WithPanicLine) {
  Finished f = RunProbe({"panic"});
  EXPECT_EQ(f.status, 125);
  EXPECT_NE(f.err.find("] PANIC: option validation went wrong "), std::string::npos) << f.err;
}

TEST(Guards, BlockedLogTargetStillEndsWithinTheGuard) {
  // The agent's guard is 5 seconds; the same guard handed a shorter time
  // shows it just as well.
  Child c = Start({"fatal-blocked", "7", "300"});
  ::close(c.out);
  // Nobody reads standard error until the process has ended.
  auto start = std::chrono::steady_clock::now();
  // Waiting before reading is the point: the probe has already filled its standard error, so only
  // the 300 ms guard can end it. The 30 s bound only catches a hang.
  EXPECT_EQ(Wait(c), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ::close(c.err);
}

// The holder prints locked and waits. A second probe on the same name must exit 5. Once the holder
// is killed, a third probe must take the lock again, which shows the lock ends with its process.
TEST(Guards, LockHeldGivesStatus5AndIsFreedByTheHoldersEnd) {
  std::string dir = (std::filesystem::temp_directory_path() /
                     ("zq-guard-lock-" + std::to_string(::getpid())))
                        .string();
  Child holder = Start({"lock", dir, "zq-mysql-query_1"});
  ASSERT_EQ(ReadLine(holder.out), "locked");
  Finished second = RunProbe({"lock", dir, "zq-mysql-query_1"});
  EXPECT_EQ(second.status, 5);
  EXPECT_NE(second.err.find("lock file held:"), std::string::npos) << second.err;
  ::kill(holder.pid, SIGKILL);
  Wait(holder);
  Child third = Start({"lock", dir, "zq-mysql-query_1"});
  EXPECT_EQ(ReadLine(third.out), "locked");
  ::kill(third.pid, SIGKILL);
  Wait(third);
  for (int fd : {holder.out, holder.err, third.out, third.err}) ::close(fd);
  std::filesystem::remove_all(dir);
}

// The interrupt case's sender sleeps 60 s against a 300 ms timeout, so its state reads timeout.
// The others send at once.
TEST(Guards, SigtermPostsTheShutdownEventAndExitsZero) {
  struct Case {
    std::vector<std::string> args;
    int signal;
    const char* state;
    const char* name;
  } cases[] = {
      // An API that never answers, waited for 300 ms instead of the
      // agent's 5.5 s: the same path, without the wait.
      {{"signals", "60000", "300"}, SIGINT, "[event:timeout]", "interrupt"},
      {{"signals", "0"}, SIGTERM, "[event:sent]", "terminated"},
      {{"signals", "0"}, SIGHUP, "[event:sent]", "hangup"},
  };
  // Side by side: each child starts while the others do.
  std::vector<Child> children;
  for (const Case& c : cases) children.push_back(Start(c.args));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Waiting for ready makes sure the signal task runs before the signal arrives.
    EXPECT_EQ(ReadLine(children[i].out), "ready") << cases[i].name;
    ::kill(children[i].pid, cases[i].signal);
    ::close(children[i].out);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Child& child = children[i];
    SCOPED_TRACE(c.name);
    std::string err = ReadAll(child.err);
    EXPECT_EQ(Wait(child), 0);
    EXPECT_NE(err.find(std::string("event: zq-mysql-query 1.2.3 stopped: signal received (") +
                       c.name + ")"),
              std::string::npos)
        << err;
    // The last line names the signal and the event's state and ends in a space and a newline.
    std::string last = "zq-mysql-query version 1.2.3 exiting on " + std::string(c.name) + " " +
                       c.state + " \n";
    EXPECT_NE(err.find(last), std::string::npos) << err;
  }
}

}  // namespace

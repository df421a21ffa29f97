// Test peers on loopback: child processes (proxies, servers) started on free
// ports and stopped by their pid, and a scripted TCP server thread.
//
// Contract:
// - Process::Start forks and execs argv; the destructor sends SIGTERM to
//   that pid only, waits up to 2 s, then SIGKILLs it.
// - WaitListening polls a loopback port with a bounded number of attempts.
// - ScriptedServer accepts connections on 127.0.0.1 and runs the handler for
//   each on the server thread, one at a time; it stops when destroyed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zq::tests::netpeers {

// A loopback TCP port that was free a moment ago.
int FreePort();

class Process;

// True once something accepts connections on 127.0.0.1:port. Waits at most
// 30 s (peers start slowly on a loaded machine), and gives up at once when
// the given process has ended.
bool WaitListening(int port, const Process* owner = nullptr);

class Process {
 public:
  Process() = default;
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] (looked up in PATH) with the arguments; stdout and stderr
  // go to logPath (or /dev/null when empty).
  bool Start(const std::vector<std::string>& argv, const std::string& logPath = "");
  void Stop();
  pid_t pid() const { return pid_; }
  // False once the child has ended (it is reaped then).
  bool Running() const;
  // The exit status of a child that Running() found ended; -1 before that
  // or when a signal ended it.
  int ExitStatus() const { return exitStatus_; }

 private:
  mutable pid_t pid_ = -1;
  mutable int exitStatus_ = -1;
};

// Reads exactly n bytes or until EOF/error (with a 5 s poll bound).
std::string ReadN(int fd, size_t n);
bool WriteAllFd(int fd, const std::string& data);

class ScriptedServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit ScriptedServer(Handler h);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  Handler handler_;
  std::thread thread_;
};

// A temporary directory removed (recursively) when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs fn in a forked child and returns what it wrote to its result string,
// so tests that change the environment leave the test process untouched.
std::string RunInChild(const std::function<std::string()>& fn);

// RunInChild in two steps, for cases that run side by side: the child starts
// here, and Result() waits for it and returns what fn returned.
class ChildRun {
 public:
  explicit ChildRun(const std::function<std::string()>& fn);
  ~ChildRun();
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;
  std::string Result();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool done_ = false;
};

}  // namespace zq::tests::netpeers

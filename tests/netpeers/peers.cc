/*
 * Starts and stops loopback test peers and moves bytes to and from them. FreePort and
 * WaitListening find a port and wait until it accepts connections. Process forks and execs a peer
 * and reaps it by pid; Running() may reap it, and after that Stop() does nothing. ScriptedServer
 * runs a handler for each accepted connection, one at a time, on its own thread. ChildRun forks a
 * function and returns its string through a pipe; Result() runs its steps only once, and the
 * destructor calls it so the child is always waited for.
 */
#include "tests/netpeers/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace zq::tests::netpeers {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

// Binding port 0 makes the kernel pick a port, and getsockname reads it back. The socket is closed
// before returning, so another process can take the port before the caller binds it.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool WaitListening(int port, const Process* owner) {
  // 1500 attempts with 20 ms sleeps add up to about 30 s of waiting. Each attempt uses a new
  // socket and closes it whether or not connect succeeded.
  for (int i = 0; i < 1500; ++i) {
    // Checking the owner first lets a peer that exited during startup fail at once instead of
    // after the full wait.
    if (owner != nullptr && !owner->Running()) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    usleep(20'000);
  }
  return false;
}

bool Process::Start(const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<char*> args;
  // The pointers point into the strings in argv, which stay alive in the child until execvp copies
  // them. The trailing nullptr ends the list that execvp expects.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // O_APPEND means repeated starts with the same log add to it. stdin comes from /dev/null so
    // the peer never reads the test's input. _exit(127) after a failed execvp skips the parent's
    // exit handlers.
    int out = open(logPath.empty() ? "/dev/null" : logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
  return true;
}

bool Process::Running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs; only a match with pid_ means it was
  // reaped. A child killed by a signal records -1. An error return from waitpid counts as still
  // running.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

void Process::Stop() {
  if (pid_ <= 0) return;
  // SIGTERM is followed by up to 100 polls at 20 ms (about 2 s) before SIGKILL and a blocking
  // wait. The exit status is not recorded on this path.
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(20'000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Each poll waits at most 5 s. A timeout, EOF or read error returns the bytes so far, which can be
// fewer than n. A read never asks for more than the remaining count, so nothing past n is
// consumed.
std::string ReadN(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

bool WriteAllFd(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE. On a pipe (ChildRun's), send fails
    // with ENOTSOCK and write is used instead. Zero or an error returns false.
    ssize_t w = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = write(fd, data.data() + off, data.size() - off);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// The port is read back before the thread starts, so port() is valid as soon as the constructor
// returns.
ScriptedServer::ScriptedServer(Handler h) : handler_(std::move(h)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(0);
  bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listenFd_, 16);
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      // The 50 ms poll timeout means stop_ is checked at least that often while idle. A handler
      // that blocks delays both new accepts and the destructor's join.
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handler_(fd);
      // The server closes each accepted fd after its handler returns.
      close(fd);
    }
  });
}

ScriptedServer::~ScriptedServer() {
  // stop_ is set before join so the loop ends at its next check. The listening socket is closed
  // only after the thread can no longer use it.
  stop_ = true;
  thread_.join();
  close(listenFd_);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/zq-test-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array.
  path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// Result() is called here, and the temporary's destructor calls it again, where done_ makes it
// return "".
std::string RunInChild(const std::function<std::string()>& fn) { return ChildRun(fn).Result(); }

ChildRun::ChildRun(const std::function<std::string()>& fn) {
  int fds[2];
  // If pipe fails, pid_ stays -1, and Result() then reports "fork failed".
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    std::string r = fn();
    WriteAllFd(fds[1], r);
    close(fds[1]);
    _exit(0);
  }
  // The parent closes its write end so read sees EOF once the child exits.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  fd_ = fds[0];
}

ChildRun::~ChildRun() { Result(); }

std::string ChildRun::Result() {
  if (done_) return "";
  done_ = true;
  if (pid_ < 0) return "fork failed";
  // Reading to EOF before waitpid lets a child whose result fills the pipe finish writing. Any
  // non-zero exit or death by signal appends the marker after whatever output arrived.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd_);
  int status = 0;
  waitpid(pid_, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "[child failed]";
  return out;
}

}  // namespace zq::tests::netpeers

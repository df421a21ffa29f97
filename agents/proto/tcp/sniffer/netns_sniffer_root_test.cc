// Capture inside a network namespace the test makes: a process in its own
// namespace (unshare -n) with a Docker-style HOSTNAME serves and drives
// loopback traffic there; the agent finds it through /proc by the binding
// "HN=<id>@(127.0.0.1:3306)", joins its namespace for the capture only,
// and sees exactly that traffic.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agents/proto/tcp/sniffer/live_test_peer.h"
#include "agents/sys/ps/netns.h"
#include "fmt/format.h"

namespace zq::agents::proto::tcp::sniffer {
namespace {

namespace fs = std::filesystem;

// The listener is bound before "ready" is printed. The three ping/pong connections wait for a line
// on standard input, so they happen only once the capture is open. The final sleep keeps the
// namespace alive until the test kills the process.
const char kScript[] = R"(import socket, sys, threading, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 3306))
s.listen(8)
def serve():
    while True:
        c, _ = s.accept()
        c.recv(16)
        c.sendall(b'pong')
        c.close()
threading.Thread(target=serve, daemon=True).start()
print('ready', flush=True)
sys.stdin.readline()
for i in range(3):
    c = socket.create_connection(('127.0.0.1', 3306))
    c.sendall(b'ping')
    c.recv(16)
    c.close()
print('done', flush=True)
time.sleep(300)
)";

// Gives 0 when the stat fails, so two failed reads would still compare equal.
uint64_t ThreadNs() {
  struct stat st;
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// Reads one byte at a time so nothing past the newline is taken from the pipe; end of file also
// ends the line.
std::string ReadLine(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

TEST(NetnsSniffer, CaptureInsideTheContainersNamespace) {
  fs::path dir = fs::temp_directory_path() / ("zq-netns-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "peer.py") << kScript;
  // A per-run HOSTNAME, written as twelve hex digits, that the HN= binding looks for.
  std::string host = fmt::format("{:012x}", (uint64_t(::getpid()) << 20) ^ uint64_t(::time(nullptr)));

  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    std::string env_host = "HOSTNAME=" + host;
    // A fresh namespace starts with loopback down. unshare and sh both exec, so the child's pid
    // ends up as the Python process, which holds HOSTNAME and the new namespace.
    std::string cmd = "ip link set lo up && exec python3 " + (dir / "peer.py").string();
    char* const env[] = {env_host.data(), const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                         nullptr};
    char* const argv[] = {const_cast<char*>("unshare"), const_cast<char*>("-n"),
                          const_cast<char*>("sh"), const_cast<char*>("-c"), cmd.data(), nullptr};
    ::execve("/usr/bin/unshare", argv, env);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Waits until the listener exists in the new namespace before scanning for it.
  ASSERT_EQ(ReadLine(out[0]), "ready");

  // Process 1 is often out of reach in a sandbox: scan a view of /proc in
  // which this process stands for the host (process 1).
  fs::path view = dir / "proc";
  // The view holds only sys, this process as 1 and the child under its own pid, so the scan can
  // find nothing else.
  fs::create_directories(view);
  fs::create_directory_symlink("/proc/sys", view / "sys");
  fs::create_directory_symlink("/proc/" + std::to_string(::getpid()), view / "1");
  fs::create_directory_symlink("/proc/" + std::to_string(child), view / std::to_string(child));
  auto& ns = sys::ps::NetNamespaces::Global();
  ns.SetProc(sys::ps::ProcFs(view.string()));
  ns.EnableNamespaces();
  ASSERT_TRUE(ns.Enabled());
  const uint64_t home = ThreadNs();

  std::optional<sys::ps::Bindings> b =
      sys::ps::ParseBindings("HN=" + host + "@(127.0.0.1:3306)", true);
  ASSERT_TRUE(b);
  // The namespace is found and recorded, but the calling thread stays in its own namespace.
  ASSERT_TRUE(ns.SetupNetNamespace(b));
  EXPECT_EQ(ThreadNs(), home);

  // The bindings are resolved inside the container's namespace, where "any" sees loopback only.
  std::vector<Netdevice> devs = GetCaptureDevices("", b->GetBinds(), false);
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].String(), "any(127.0.0.1:3306)") << "the container has loopback only";
  {
    testing::Live live(devs[0]);
    ASSERT_TRUE(live.sniffer);
    EXPECT_EQ(ThreadNs(), home) << "opening the capture returned the thread home";
    ASSERT_EQ(::write(in[1], "go\n", 3), 3);
    ASSERT_EQ(ReadLine(out[0]), "done");
    // Waits for all three connections to close before breaking the loop, so none of their packets
    // are cut off.
    live.AwaitCloses(3);
    live.sniffer->group->BreakLoops();
    live.Join();
    EXPECT_EQ(live.seen[1], 3);
    EXPECT_EQ(live.seen[4] + live.seen[5], 3);
  }

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(in[1]);
  ::close(out[0]);
  // Runs only after the child has been killed and reaped and the pipes are closed.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zq::agents::proto::tcp::sniffer

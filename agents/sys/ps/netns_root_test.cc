// Joins a real network namespace that the test makes: a child in its own
// namespace (unshare -n) listens on a loopback port with a Docker-style
// HOSTNAME, and is found through /proc by its bindings.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "agents/sys/ps/netns.h"
#include "fmt/format.h"
#include "process/fault.h"

namespace zq::agents::sys::ps {
namespace {

ns_inode ThreadNs() {
  struct stat st;
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// A process in a new network namespace listening on 127.0.0.1:3306.
class NamespacedListener {
 public:
  explicit NamespacedListener(const std::string& hostname) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ready[1], 1);
      ::close(ready[0]);
      const char* script =
          "import socket,time\n"
          "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
          "s.bind(('127.0.0.1',3306)); s.listen(8)\n"
          "print('ready',flush=True)\n"
          "time.sleep(300)\n";
      std::string env_host = "HOSTNAME=" + hostname;
      char* const env[] = {const_cast<char*>(env_host.c_str()),
                           const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
      std::string cmd = std::string("ip link set lo up && exec python3 -c \"") + script + "\"";
      char* const argv[] = {const_cast<char*>("unshare"), const_cast<char*>("-n"),
                            const_cast<char*>("sh"), const_cast<char*>("-c"),
                            const_cast<char*>(cmd.c_str()), nullptr};
      ::execve("/usr/bin/unshare", argv, env);
      ::_exit(127);
    }
    ::close(ready[1]);
    char buf[16] = {};
    ssize_t n = ::read(ready[0], buf, sizeof buf - 1);
    ::close(ready[0]);
    ok_ = n > 0 && std::string(buf).rfind("ready", 0) == 0;
  }
  ~NamespacedListener() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// A directory of links into the real /proc: "N" -> /proc/PID for each pair.
class ProcView {
 public:
  explicit ProcView(std::vector<std::pair<pid_t, pid_t>> entries) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zq-procview-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    root_ = tmpl;
    std::filesystem::create_directory_symlink("/proc/sys", root_ + "/sys");
    for (auto [name, pid] : entries) {
      std::filesystem::create_directory_symlink("/proc/" + std::to_string(pid),
                                                root_ + "/" + std::to_string(name));
    }
  }
  ~ProcView() { std::filesystem::remove_all(root_); }
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

TEST(NetNamespacesRoot, FindJoinReturnAndWatchOwner) {
  // A name no other test run on this machine uses at the same time.
  std::string host = fmt::format("{:012x}", (static_cast<uint64_t>(::getpid()) << 24) ^
                                                static_cast<uint64_t>(::time(nullptr)));
  NamespacedListener child(host);
  ASSERT_TRUE(child.ok());

  std::atomic<int> exit_status{-1};
  NetNamespaces::Options opts;
  opts.watch_interval = std::chrono::milliseconds(50);
  opts.watch_grace = std::chrono::milliseconds(50);
  opts.exit = [&](int status) { exit_status = status; };
  // Process 1's namespace is often out of reach in a sandbox, so the scan
  // runs over a view of the real /proc in which this test process stands in
  // for process 1 (the host's namespace) and the child is the only other.
  ProcView view({{1, ::getpid()}, {child.pid(), child.pid()}});
  NetNamespaces ns(ProcFs(view.Root()), opts);
  ns.EnableNamespaces();
  ASSERT_TRUE(ns.Enabled());

  std::string want = "HN=" + host + "@(127.0.0.1:3306)";
  EXPECT_EQ(String(ns.GetProcessBindingsNS(static_cast<ns_pid>(child.pid()))), want);

  EXPECT_EQ(ns.GetBindingsPIDs(*ParseBindings(want, false)).size(), 1u);
  ns_inode home = ThreadNs();
  ns_inode theirs = ns.GetNetNamespaceInode(static_cast<ns_pid>(child.pid()));
  ASSERT_NE(home, theirs);
  ASSERT_TRUE(ns.SetupNetNamespace(ParseBindings(want, false)));
  EXPECT_EQ(ns.JoinedNetNamespace(), static_cast<ns_pid>(child.pid()));
  EXPECT_EQ(ThreadNs(), home) << "the start-up thread must return to the host namespace";

  // A capture-side thread sees the container's network only inside its scope.
  ns_inode inside = 0, after = 0;
  std::thread capture([&] {
    ScopedNetNamespace scope = ns.SetDefaultNetNamespace();
    EXPECT_TRUE(scope.Joined());
    inside = ThreadNs();
    scope.Release();
    after = ThreadNs();
  });
  capture.join();
  EXPECT_EQ(inside, theirs);
  EXPECT_EQ(after, home);
  EXPECT_EQ(ThreadNs(), home);

  // Only one namespace per process.
  EXPECT_THROW(ns.JoinNetNamespace(1, false), process::Fault);
  EXPECT_FALSE(ns.SetupNetNamespace(std::nullopt)) << "cannot go back to the default";

  // The owner ends: the watch ends the agent with status 0.
  child.Stop();
  for (int i = 0; i < 100 && exit_status < 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(exit_status, 0);
}

}  // namespace
}  // namespace zq::agents::sys::ps

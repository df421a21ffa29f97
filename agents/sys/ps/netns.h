// Network namespaces: finding the one process whose container name and
// listening sockets match the bindings, joining its network namespace, and
// ending the agent when that process disappears.
//
// Joining changes only the calling thread, and a new thread inherits its
// creator's namespace. So a join never stays on a thread that goes on to do
// other work: the start-up join returns its thread to the host namespace at
// once (it proves the namespace can be joined and records the owner), and
// every capture-side operation that must see the container's network holds a
// ScopedNetNamespace while it works, which joins on entry and returns the
// thread to the host namespace on exit. API and aggregator traffic therefore
// always leaves from the host's network.
//
// Process-wide state (support flag, default inode, joined process) is written
// during start-up only and read without locks afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/proc_fs.h"
#include "core/sync/event.h"
#include "core/sync/task.h"

namespace zq::agents::sys::ps {

// Held by a capture-side operation while it must see the joined namespace.
// Move-only; its end (or Release) returns the thread to the host namespace.
// It does nothing when no namespace was joined.
class ScopedNetNamespace {
 public:
  ScopedNetNamespace() = default;
  ScopedNetNamespace(ScopedNetNamespace&& o) noexcept : host_fd_(o.host_fd_) { o.host_fd_ = -1; }
  ScopedNetNamespace& operator=(ScopedNetNamespace&& o) noexcept;
  ScopedNetNamespace(const ScopedNetNamespace&) = delete;
  ScopedNetNamespace& operator=(const ScopedNetNamespace&) = delete;
  ~ScopedNetNamespace() { Release(); }

  void Release();
  bool Joined() const { return host_fd_ >= 0; }

 private:
  friend class NetNamespaces;
  explicit ScopedNetNamespace(int host_fd) : host_fd_(host_fd) {}
  int host_fd_ = -1;  // not owned: the process-wide host handle
};

class NetNamespaces {
 public:
  struct Options {
    std::chrono::milliseconds watch_interval{5000};
    std::chrono::milliseconds watch_grace{10000};
    // Ends the process when the owner is gone; tests observe it instead.
    std::function<void(int)> exit;
  };

  explicit NetNamespaces(ProcFs proc = ProcFs());
  NetNamespaces(ProcFs proc, Options options);
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  // The process's instance, reading the real /proc.
  static NetNamespaces& Global();

  // Where the scans read /proc from; for start-up (before EnableNamespaces)
  // and tests.
  void SetProc(ProcFs proc) { proc_ = std::move(proc); }

  // Turns namespace support on when the kernel is 3.0.0 or newer and the
  // namespace of process 1 can be read; silently leaves it off otherwise.
  // Also takes the handle to the calling thread's (the host's) namespace.
  void EnableNamespaces();

  bool Enabled() const { return default_ns_ != 0; }
  ns_inode DefaultNetNamespace() const { return default_ns_; }
  ns_pid JoinedNetNamespace() const { return joined_.load(std::memory_order_acquire); }
  const std::set<std::string>& LocalHostNames() const { return local_host_names_; }
  const ProcFs& Proc() const { return proc_; }

  // Inode of "<pid>/ns/net" (link followed), 0 when it cannot be examined.
  ns_inode GetNetNamespaceInode(ns_pid pid) const;

  // The bindings a process listens on in a namespace other than the host's,
  // with its container name; none when anything is missing.
  std::optional<Bindings> GetProcessBindingsNS(ns_pid pid) const;

  // Processes (ids above 1, in ascending text order of /proc names) whose
  // own bindings contain wanted.
  std::vector<ns_pid> GetBindingsPIDs(const Bindings& wanted) const;

  // True when the agent may go on: no container name, or the one matching
  // process's namespace was joined (and the calling thread returned home).
  bool SetupNetNamespace(const std::optional<Bindings>& bindings);

  // Joins the recorded namespace on the calling thread until the returned
  // scope ends. A failed join is reported by its warning; the caller goes on.
  ScopedNetNamespace SetDefaultNetNamespace();

  // Joins the namespace of pid on the calling thread. Joining a second,
  // different namespace is a programming fault.
  bool JoinNetNamespace(ns_pid pid, bool log_join);

  // "<root>/sys/kernel/osrelease" before its first line end.
  std::optional<std::string> GetOsRelease() const;

 private:
  void StartOwnerWatch(ns_pid pid);

  ProcFs proc_;
  Options options_;
  std::set<std::string> local_host_names_;
  ns_inode default_ns_ = 0;
  std::atomic<ns_pid> joined_{0};
  int host_fd_ = -1;
  core::sync::Event stop_watch_;
  core::sync::Task watch_;
};

// Whether a kernel release text (such as "6.1.0-18-amd64") is at least 3.0.0.
bool KernelSupportsNamespaces(std::string_view release);

}  // namespace zq::agents::sys::ps

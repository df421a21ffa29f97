/*
 * Implements network-namespace support. EnableNamespaces checks the kernel release and process 1's
 * namespace inode, and keeps a handle to the calling thread's namespace. The scans compare each
 * /proc process's namespace inode, container name and listening sockets against wanted bindings.
 * SetupNetNamespace requires exactly one match, joins it once to record the owner and start the
 * watch, then sends the thread home. A non-zero default_ns_ is the enabled flag, joined_ is
 * written by the first successful join, and host_fd_ is the handle every scope returns to.
 */
#include "agents/sys/ps/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agents/sys/ps/container_name.h"
#include "agents/sys/ps/proc_sockets.h"
#include "agents/sys/ps/read_file.h"
#include "process/exit.h"
#include "core/version/version.h"
#include "process/fault.h"
#include "log/log.h"
#include "agents/sys/text.h"
#include "fmt/format.h"

namespace zq::agents::sys::ps {
namespace {

// Non-empty and only decimal digits: the test for a process directory name.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

ScopedNetNamespace& ScopedNetNamespace::operator=(ScopedNetNamespace&& o) noexcept {
  if (this != &o) {
    // Returns the thread home before taking over the other handle, so overwriting a joined scope
    // cannot leave the thread in the container's namespace.
    Release();
    host_fd_ = o.host_fd_;
    o.host_fd_ = -1;
  }
  return *this;
}

void ScopedNetNamespace::Release() {
  // The moved-from, default or already released state is -1, so a second Release and the
  // destructor after it do nothing.
  if (host_fd_ < 0) return;
  // A failed return is only logged; the handle is dropped anyway and the thread stays where it
  // was.
  if (::setns(host_fd_, CLONE_NEWNET) != 0) {
    log::Warnf("Cannot return to the host net namespace: {}", std::strerror(errno));
  }
  // The handle is not closed here: NetNamespaces owns it.
  host_fd_ = -1;
}

bool KernelSupportsNamespaces(std::string_view release) {
  absl::StatusOr<core::version::Version> v = core::version::NewGeneric(release);
  // A text that does not parse as a version gives false; "2.6.32-..." parses but compares below
  // 3.0.0.
  return v.ok() && core::version::Compare(*v, core::version::Version("3.0.0")) >= 0;
}

NetNamespaces::NetNamespaces(ProcFs proc) : NetNamespaces(std::move(proc), Options{}) {}

NetNamespaces::NetNamespaces(ProcFs proc, Options options)
    : proc_(std::move(proc)), options_(std::move(options)), local_host_names_(MakeLocalHostNames()) {
  // Without a caller-supplied exit, the watch ends the whole process.
  if (!options_.exit) options_.exit = [](int status) { process::ExitProcess(status); };
}

NetNamespaces::~NetNamespaces() {
  // Firing the stop event first makes the watch's WaitFor return, so Join cannot wait a full
  // interval or grace period. Joinable is false when no watch was started.
  stop_watch_.Fire();
  if (watch_.Joinable()) watch_.Join();
  if (host_fd_ >= 0) ::close(host_fd_);
}

NetNamespaces& NetNamespaces::Global() {
  // Never destroyed: tasks may still consult it while the process exits.
  static NetNamespaces* global = new NetNamespaces();
  return *global;
}

std::optional<std::string> NetNamespaces::GetOsRelease() const {
  std::optional<std::string> text = ReadWholeFile(proc_.Path("sys/kernel/osrelease"));
  if (!text) return std::nullopt;
  size_t eol = text->find('\n');
  // Keeps the first line only, e.g. "6.1.0-18-amd64\n" becomes "6.1.0-18-amd64".
  if (eol != std::string::npos) text->resize(eol);
  return text;
}

void NetNamespaces::EnableNamespaces() {
  // A second call never reopens the handle, so it stays the one taken before any join.
  if (Enabled()) return;
  std::optional<std::string> release = GetOsRelease();
  if (!release || !KernelSupportsNamespaces(*release)) return;
  ns_inode init = GetNetNamespaceInode(1);
  // 0 is both the inode failure value and the disabled state, so an unreadable process 1 leaves
  // support off.
  if (init == 0) return;
  // The handle to return to is the calling thread's own namespace, taken
  // before anything was joined; it always comes from the real /proc.
  int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (host_fd_ >= 0) ::close(host_fd_);
  host_fd_ = fd;
  // Set last, so Enabled() turns true only once the host handle is in place.
  default_ns_ = init;
}

ns_inode NetNamespaces::GetNetNamespaceInode(ns_pid pid) const {
  struct stat st;
  if (::stat(proc_.PidPath(pid, "ns/net").c_str(), &st) != 0) return 0;
  // stat follows the link; any other kind of entry reports 0, the same as "cannot be examined".
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  return st.st_ino;
}

std::optional<Bindings> NetNamespaces::GetProcessBindingsNS(ns_pid pid) const {
  if (!Enabled()) return std::nullopt;
  ns_inode inode = GetNetNamespaceInode(pid);
  // A process sharing process 1's namespace is on the host's own network and never counts.
  if (inode == 0 || inode == default_ns_) return std::nullopt;
  std::optional<std::string> name = GetContainerName(proc_, pid, local_host_names_);
  if (!name) return std::nullopt;
  std::vector<std::string> addrs = GetListenSockets(proc_, pid);
  std::optional<std::vector<std::string>> binds = SanitizedBinds(addrs, false);
  // Unusable addresses or no listening socket at all give no bindings.
  if (!binds || binds->empty()) return std::nullopt;
  return Bindings(std::move(*binds), std::move(*name));
}

std::vector<ns_pid> NetNamespaces::GetBindingsPIDs(const Bindings& wanted) const {
  std::vector<ns_pid> pids;
  DIR* d = ::opendir(proc_.Root().c_str());
  if (d == nullptr) return pids;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    // DT_UNKNOWN and DT_LNK entries are kept because the type is checked again with stat below,
    // which follows links into process directories.
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) continue;
    // At most 19 digits always fits in 64 bits, so stoull below cannot overflow.
    if (!AllDigits(e->d_name) || std::strlen(e->d_name) > 19) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // Sorted as text, so "100" comes before "99"; this fixes the order of the result.
  std::sort(names.begin(), names.end());
  std::optional<Bindings> want(wanted);
  for (const std::string& name : names) {
    ns_pid pid = std::stoull(name);
    // Process 1 is the host reference, and 0 is no process.
    if (pid <= 1) continue;
    struct stat st;
    if (::stat(proc_.Path(name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // The process's own bindings must contain the wanted ones; Contains takes both as optionals.
    if (Contains(GetProcessBindingsNS(pid), want)) pids.push_back(pid);
  }
  return pids;
}

bool NetNamespaces::SetupNetNamespace(const std::optional<Bindings>& bindings) {
  // With no namespace name there is nothing to join. This is allowed only while no namespace has
  // been joined, since a join cannot be undone.
  if (!bindings || bindings->GetNamespace().empty()) {
    if (ns_pid joined = JoinedNetNamespace(); joined != 0) {
      log::Warnln("Cannot change non-default namespace", joined, "to", 0);
      return false;
    }
    return true;
  }
  std::vector<ns_pid> pids = GetBindingsPIDs(*bindings);
  // E.g. two processes with the same container name listening on the same address: neither is
  // chosen.
  if (pids.size() > 1) {
    log::Warnf("Bindings {} match {}>1 PIDs: [{}]", bindings->String(), pids.size(),
               fmt::join(pids, " "));
    return false;
  }
  if (pids.empty()) {
    log::Warnln("SetupNetNamespace cannot match bindings", bindings->String());
    return false;
  }
  // A failed join leaves joined_ at 0 and starts no watch.
  if (!JoinNetNamespace(pids[0], true)) return false;
  // The start-up thread goes on to open API and aggregator connections:
  // send it home; capture-side work joins again where it needs to.
  ScopedNetNamespace home(host_fd_);
  return true;
}

bool NetNamespaces::JoinNetNamespace(ns_pid pid, bool log_join) {
  ns_pid joined = JoinedNetNamespace();
  // Rejoining the same process is allowed; that is how SetDefaultNetNamespace enters it from other
  // threads.
  if (joined != 0 && joined != pid) {
    throw process::Fault("setupNetNamespace: tried to join a 2nd namespace");
  }
  int fd = ::open(proc_.PidPath(pid, "ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Warnln("Cannot find net namespace of PID", pid);
    return false;
  }
  // The fresh handle is closed on every path after this point.
  if (::setns(fd, CLONE_NEWNET) != 0) {
    log::Warnln("Cannot join net namespace of PID", pid);
    ::close(fd);
    return false;
  }
  if (log_join) log::Println("Joined net namespace of PID", pid);
  // Only the first successful join records the owner and starts the single watch; later rejoins
  // start nothing. The release store pairs with the acquire load in JoinedNetNamespace.
  if (joined == 0) {
    joined_.store(pid, std::memory_order_release);
    StartOwnerWatch(pid);
  }
  ::close(fd);
  return true;
}

ScopedNetNamespace NetNamespaces::SetDefaultNetNamespace() {
  ns_pid joined = JoinedNetNamespace();
  // An empty scope: its Release does nothing, and the thread stays on the host network.
  if (joined == 0 || host_fd_ < 0) return ScopedNetNamespace();
  // Every task runs on its own OS thread, so the thread is already pinned.
  if (!JoinNetNamespace(joined, false)) return ScopedNetNamespace();
  return ScopedNetNamespace(host_fd_);
}

void NetNamespaces::StartOwnerWatch(ns_pid pid) {
  // The task captures this, which is why the destructor stops and joins it.
  watch_ = core::sync::StartTask("pid-watchdog", [this, pid] {
    log::Debugln("pidWatchdog(", pid, ")");
    // WaitFor returns true once stop fires, ending the loop. Each interval, the owner counts as
    // alive while its namespace inode is readable.
    while (!stop_watch_.WaitFor(options_.watch_interval)) {
      if (GetNetNamespaceInode(pid) != 0) continue;
      log::Warnln("PID", pid, "disappeared, exiting in 10 seconds");
      // A stop during the grace period cancels the exit.
      if (stop_watch_.WaitFor(options_.watch_grace)) return;
      options_.exit(0);
      return;
    }
  });
}

}  // namespace zq::agents::sys::ps

// A fixture /proc tree in a temporary directory, for the process scans.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agents/sys/ps/proc_fs.h"

namespace zq::agents::sys::ps::testing {

struct FakeProcess {
  std::string environ;  // NUL-separated entries
  std::string cgroup;
  bool has_cgroup = true;
  std::string tcp;   // whole /proc/net/tcp text, header included
  std::string tcp6;
  std::map<std::string, std::string> fds;  // descriptor name -> link target
  // Process whose namespace this one shares (hard link of its ns/net);
  // 0 gives the process a namespace of its own.
  ns_pid same_ns_as = 0;
};

class ProcTree {
 public:
  explicit ProcTree(std::string kernel_release = "6.1.0-18-amd64");
  ~ProcTree();
  ProcTree(const ProcTree&) = delete;
  ProcTree& operator=(const ProcTree&) = delete;

  void Add(ns_pid pid, const FakeProcess& p);
  ProcFs Fs() const { return ProcFs(root_); }
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

// The header line of /proc/net/tcp.
extern const char kTcpHeader[];
// A /proc/net/tcp row: local address field, state, inode.
std::string TcpRow(int slot, const std::string& local, const std::string& state,
                   const std::string& inode);

}  // namespace zq::agents::sys::ps::testing

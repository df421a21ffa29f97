// ProcFs: where the process scans read /proc from. The agent uses "/proc";
// tests point it at a fixture tree laid out the same way.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zq::agents::sys::ps {

using ns_pid = uint64_t;    // a process id
using ns_inode = uint64_t;  // inode of a network namespace; 0 stands for none

class ProcFs {
 public:
  explicit ProcFs(std::string root = "/proc") : root_(std::move(root)) {}

  const std::string& Root() const { return root_; }
  // "<root>/<rel>".
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  // "<root>/<pid>/<rel>".
  std::string PidPath(ns_pid pid, const std::string& rel) const {
    return root_ + "/" + std::to_string(pid) + "/" + rel;
  }

 private:
  std::string root_;
};

}  // namespace zq::agents::sys::ps

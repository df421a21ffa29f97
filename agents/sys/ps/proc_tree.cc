/*
 * Builds a throwaway /proc-shaped tree in a new temporary directory for tests. The constructor
 * creates it with a kernel release file and a namespace file for pid 1, Add writes one process's
 * files and descriptor symlinks, and the destructor removes the whole tree. TcpRow writes rows
 * that ParseSocketsData accepts, with the local address at field 1, the state at field 3 and the
 * inode at field 9.
 */
#include "agents/sys/ps/proc_tree.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "fmt/format.h"

namespace zq::agents::sys::ps::testing {
namespace fs = std::filesystem;

const char kTcpHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

// Fields after the slot are: local address, remote address, state, two queue and timer fields, a
// retransmit count, uid 999, timeout 0, then the inode at index 9, followed by more fields; 17 in
// all.
std::string TcpRow(int slot, const std::string& local, const std::string& state,
                   const std::string& inode) {
  return fmt::format(
      "  {}: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000   999        0 {} 1 "
      "0000000000000000 100 0 0 10 0\n",
      slot, local, state, inode);
}

namespace {

// Parent directories are created first so any new path can be written; binary mode keeps
// NUL-separated environ text unchanged.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace

ProcTree::ProcTree(std::string kernel_release) {
  // mkdtemp overwrites the XXXXXX in place, so the template must sit in a writable string; failure
  // throws.
  std::string tmpl = (fs::temp_directory_path() / "zq-proc-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = tmpl;
  Write(fs::path(root_) / "sys/kernel/osrelease", kernel_release + "\n");
  // Giving pid 1 an ns/net file lets a process set same_ns_as to 1.
  Write(fs::path(root_) / "1/ns/net", "");
}

ProcTree::~ProcTree() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(root_, ec);
}

void ProcTree::Add(ns_pid pid, const FakeProcess& p) {
  fs::path dir = fs::path(root_) / std::to_string(pid);
  fs::create_directories(dir / "fd");
  fs::create_directories(dir / "ns");
  if (p.same_ns_as != 0) {
    // A hard link gives both paths one inode. The other process must already have been added (or
    // be pid 1), or create_hard_link throws.
    fs::create_hard_link(fs::path(root_) / std::to_string(p.same_ns_as) / "ns/net", dir / "ns/net");
  } else {
    Write(dir / "ns/net", "");
  }
  Write(dir / "environ", p.environ);
  if (p.has_cgroup) Write(dir / "cgroup", p.cgroup);
  Write(dir / "net/tcp", p.tcp);
  Write(dir / "net/tcp6", p.tcp6);
  // Link targets need not exist; readlink returns the target text as written.
  for (const auto& [name, target] : p.fds) fs::create_symlink(target, dir / "fd" / name);
}

}  // namespace zq::agents::sys::ps::testing

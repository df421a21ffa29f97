// HelperProcess: the capture helper's child process, ended by the kill task
// and reaped by the wait task without the two crossing.
//
// Contract:
// - Once a pid is reaped the kernel may hand it to another process, so a
//   signal sent after the reap could reach a stranger. The end is therefore
//   noted while the child is still a zombie (its pid still ours), under the
//   same lock that the kill takes, and the child is reaped only after that.
// - KillUnlessEnded signals only while the end is not noted; after
//   WaitEnded has returned it never signals.
// - WaitEnded, then Reap, each once, from the one wait task. KillUnlessEnded
//   from any thread, any number of times.
#pragma once

#include <sys/types.h>

#include <functional>

#include "core/sync/mutex.h"

namespace zq::agents::proto::tcp::sniffer {

class HelperProcess {
 public:
  explicit HelperProcess(pid_t pid) : pid_(pid) {}
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Blocks until the child has ended, leaves it unreaped, and notes the end.
  void WaitEnded();
  // Reaps the child whose end WaitEnded noted; returns its wait status.
  int Reap();

  enum class Kill { kSignalled, kAlreadyEnded, kFailed };
  // Unless the end is noted, calls announce (so that what it logs comes
  // before anything the child's end brings) and sends sig. kFailed (errno
  // set) only if kill itself fails, which cannot be for want of the
  // process: it is at least a zombie until its end is noted.
  Kill KillUnlessEnded(int sig, const std::function<void()>& announce = {});

 private:
  const pid_t pid_;
  core::sync::Mutex mu_;
  bool ended_ = false;
};

}  // namespace zq::agents::proto::tcp::sniffer

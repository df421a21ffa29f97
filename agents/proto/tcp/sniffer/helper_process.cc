/*
 * Notes the helper child's end under the lock the kill takes, before reaping it, so no signal can
 * reach a reused pid.
 */
#include "agents/proto/tcp/sniffer/helper_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

namespace zq::agents::proto::tcp::sniffer {

void HelperProcess::WaitEnded() {
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its pid stays ours until Reap.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard<core::sync::Mutex> l(mu_);
  ended_ = true;
}

int HelperProcess::Reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

HelperProcess::Kill HelperProcess::KillUnlessEnded(int sig, const std::function<void()>& announce) {
  std::lock_guard<core::sync::Mutex> l(mu_);
  // The held lock keeps WaitEnded from noting the end between this check and the kill.
  if (ended_) return Kill::kAlreadyEnded;
  if (announce) announce();
  return ::kill(pid_, sig) == 0 ? Kill::kSignalled : Kill::kFailed;
}

}  // namespace zq::agents::proto::tcp::sniffer

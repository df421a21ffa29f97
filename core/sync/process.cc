#include "core/sync/process.h"

#include <pthread.h>

#include "core/sync/exit.h"

namespace zq::core::sync {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void PrepareProcess() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  InstallTerminateHandler();
}

}  // namespace zq::core::sync

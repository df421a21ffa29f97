/*
 * Sets up signal handling for the process and replaces std::terminate with a handler that writes a
 * PANIC report to standard error and exits with a status that tells the main thread from the
 * others.
 */
#include "core/sync/process.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "core/sync/task.h"
#include "process/exit.h"
#include "process/fault.h"

namespace zq::core::sync {
namespace {

// On Linux the main thread's thread id equals the process id.
bool OnMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

[[noreturn]] void OnTerminate() {
  std::string text;
  if (std::current_exception()) {
    process::Fault f = process::CurrentFault();
    text = "PANIC: " + f.text() + "\n" + f.stack();
  } else {
    text = "PANIC: terminate called without an exception\n" + process::CurrentStack();
  }
  if (!OnMainThread()) text = "task " + CurrentTaskName() + ": " + text;
  process::WriteStderr(text);
  process::ExitProcess(OnMainThread() ? kMainFaultStatus : kTaskFaultStatus);
}

}  // namespace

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

void InstallTerminateHandler() { std::set_terminate(OnTerminate); }

}  // namespace zq::core::sync

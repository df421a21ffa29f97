#include "process/exit.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace zq::process {
namespace {

std::atomic<ExitFlushHook> flush_hook{nullptr};
std::atomic<bool> exiting{false};

}  // namespace

void SetExitFlushHook(ExitFlushHook hook) { flush_hook.store(hook); }

void ExitProcess(int status) {
  if (exiting.exchange(true)) {
    // The first caller ends the process within its bound; this is a last
    // resort should its guard thread not have started.
    std::this_thread::sleep_for(kFlushBound + std::chrono::seconds(1));
    _exit(status);
  }
  if (ExitFlushHook hook = flush_hook.load()) {
    try {
      std::thread([status] {
        std::this_thread::sleep_for(kFlushBound);
        _exit(status);
      }).detach();
    } catch (...) {
      // No thread to spare: flush without a bound.
    }
    hook();
  }
  _exit(status);
}

void DieWithFault(int status, const std::string& heading, const Fault& fault) {
  WriteStderr(heading + ": " + fault.text() + "\n" + fault.stack());
  ExitProcess(status);
}

void WriteStderr(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace zq::process

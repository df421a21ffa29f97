/*
 * Ends the process with a given status after writing a fatal line, having first started a task
 * that ends it anyway once the guard delay has passed; CatchFault does the same for an exception
 * escaping the main routine.
 */
#include "agents/sys/fatal.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/sync/task.h"
#include "log/level.h"
#include "log/log.h"
#include "log/process_logger.h"
#include "process/exit.h"
#include "process/fault.h"

namespace zq::agents::sys {
namespace {

void StartGuard(int status, std::chrono::milliseconds guard) {
  core::sync::StartTask("fatal-guard", [status, guard] {
    std::this_thread::sleep_for(guard);
    process::ExitProcess(status);
  });
}

}  // namespace

void LogFatal(std::string_view text) {
  // At the disabled level nothing is written, but callers still exit.
  if (log::Level() == log::kDisabled) return;
  log::CurrentLogger().Output(nullptr, fmt::format("[FATAL] pid[{}] {}", ::getpid(), text));
}

void FatalExit(int status, std::string_view text, std::chrono::milliseconds guard) {
  StartGuard(status, guard);
  LogFatal(text);
  // Reached only if the write returned within the guard delay.
  process::ExitProcess(status);
}

void CatchFault(const std::function<void()>& body) {
  // An empty optional means body returned normally, and so does this call.
  std::optional<process::Fault> fault = process::CatchFault(body);
  if (!fault) return;
  StartGuard(kFaultStatus, kFatalGuard);
  LogFatal(fmt::format("PANIC: {} {}\n", fault->text(), fault->stack()));
  process::ExitProcess(kFaultStatus);
}

}  // namespace zq::agents::sys

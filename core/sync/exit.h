// Ending the process. Every process end goes through ExitProcess, so the log
// is flushed once and then the process leaves with _exit: other tasks are
// still running, and static destructors must not race them.
//
// Contract:
// - SetExitFlushHook(hook): the hook (the logger's flush) runs once, in the
//   first ExitProcess call, before _exit. Set it once at start-up.
// - ExitProcess(status): never returns. A second call while the first is
//   still flushing waits for it up to one second, then exits with its own
//   status; so a stuck flush cannot keep the process alive.
// - DieWithFault(status, heading, fault): writes "<heading>: <text>" and the
//   fault's stack on standard error, then ExitProcess(status).
// - InstallTerminateHandler(): std::terminate (an exception that nothing
//   caught, or a noexcept violation) ends the process through ExitProcess
//   instead of raising SIGABRT: status 125 on the main thread, 2 elsewhere,
//   with a "PANIC:" line and the stack on standard error.
#pragma once

#include <string>

#include "core/sync/fault.h"

namespace zq::core::sync {

using ExitFlushHook = void (*)();

inline constexpr int kMainFaultStatus = 125;

void SetExitFlushHook(ExitFlushHook hook);

[[noreturn]] void ExitProcess(int status);

[[noreturn]] void DieWithFault(int status, const std::string& heading, const Fault& fault);

void InstallTerminateHandler();

// Writes all of text on standard error, ignoring failures (used when the
// process is about to end and nothing else is safe).
void WriteStderr(const std::string& text);

}  // namespace zq::core::sync

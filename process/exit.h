// Ending the process. Every process end goes through ExitProcess, so the log
// is flushed once and then the process leaves with _exit: other tasks are
// still running, and static destructors must not race them.
//
// Contract:
// - SetExitFlushHook(hook): the hook (the logger's flush) runs once, in the
//   first ExitProcess call, before _exit. Set it once at start-up.
// - ExitProcess(status): never returns. The first call's status wins: it
//   flushes and exits; a stuck flush (a log target that blocks) is cut off
//   after kFlushBound and the process exits all the same. Later calls wait
//   for the first to end the process.
// - DieWithFault(status, heading, fault): writes "<heading>: <text>" and the
//   fault's stack on standard error, then ExitProcess(status).
//
// Below the logger, which ends the process through it and sets the flush
// hook; the terminate handler that ends it on an uncaught exception lives
// with the tasks (core/sync/process.h), since it names the task.
#pragma once

#include <chrono>
#include <string>

#include "process/fault.h"

namespace zq::process {

using ExitFlushHook = void (*)();

// The longest an exit waits for the flush hook.
inline constexpr std::chrono::seconds kFlushBound{2};

void SetExitFlushHook(ExitFlushHook hook);

[[noreturn]] void ExitProcess(int status);

[[noreturn]] void DieWithFault(int status, const std::string& heading, const Fault& fault);

// Writes all of text on standard error, ignoring failures (used when the
// process is about to end and nothing else is safe).
void WriteStderr(const std::string& text);

}  // namespace zq::process

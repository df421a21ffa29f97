// PrepareProcess: what main does before it starts the first task.
//
// Contract:
// - Blocks SIGHUP, SIGINT and SIGTERM on the calling thread. Threads inherit
//   the mask, so none of them is interrupted by a stop signal; the signal task
//   collects them with sigwait.
// - Ignores SIGPIPE: writes to a closed socket or pipe fail with EPIPE.
// - Installs the terminate handler.
// - Call it on the main thread before any other thread exists.
//
// InstallTerminateHandler(): std::terminate (an exception that nothing
// caught, or a noexcept violation) ends the process through ExitProcess
// instead of raising SIGABRT: status 125 on the main thread, 2 elsewhere,
// with a "PANIC:" line and the stack on standard error (prefixed with the
// task's name off the main thread).
#pragma once

#include <csignal>

namespace zq::core::sync {

inline constexpr int kMainFaultStatus = 125;

void PrepareProcess();

void InstallTerminateHandler();

// The blocked stop signals, for the signal task's sigwait.
sigset_t StopSignals();

}  // namespace zq::core::sync

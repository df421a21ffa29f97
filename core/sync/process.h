// PrepareProcess: what main does before it starts the first task.
//
// Contract:
// - Blocks SIGHUP, SIGINT and SIGTERM on the calling thread. Threads inherit
//   the mask, so none of them is interrupted by a stop signal; the signal task
//   collects them with sigwait.
// - Ignores SIGPIPE: writes to a closed socket or pipe fail with EPIPE.
// - Installs the terminate handler of exit.h.
// - Call it on the main thread before any other thread exists.
#pragma once

#include <csignal>

namespace zq::core::sync {

void PrepareProcess();

// The blocked stop signals, for the signal task's sigwait.
sigset_t StopSignals();

}  // namespace zq::core::sync

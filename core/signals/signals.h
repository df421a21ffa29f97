// Delivery of the stop signals (SIGHUP, SIGINT, SIGTERM) to one handler.
//
// The signals reach a queue of one slot: while the handler runs, one more
// signal waits there and any further ones are dropped.
//
// REQUIRES: the stop signals are blocked in every thread
// (core::sync::PrepareProcess in main before the first task starts); a
// helper thread collects them with sigwait.
#pragma once

#include <functional>

namespace zq::core::signals {

// Runs the signal loop on the calling task: the handler is called with each
// signal, one at a time. Never returns. A second call is a programming
// fault (throws process::Fault "HandleStandardSignals called twice").
[[noreturn]] void HandleStandardSignals(std::function<void(int)> handler);

// Offers SIGINT to the signal queue without waiting. False when the queue is
// full or HandleStandardSignals has not run.
bool SelfInterrupt();

}  // namespace zq::core::signals

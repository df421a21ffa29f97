// The database-liveness checkpoint: the query metrics task records one after
// every sample it sends, and the packet-statistics task reports the
// process-wide byte counters only while the last one is recent.
//
// Contract: one process-wide time stamp under one lock, the zero time until
// the first SetCheckPoint. IsAlive is true while fewer than 15 s have passed
// since the last checkpoint, false before the first. Both are thread-safe;
// the clock is the process clock unless a test gives its own.
#pragma once

#include "core/sync/clock.h"

namespace zq::agents::dbstatus {

inline constexpr double kAliveSeconds = 15;

void SetCheckPoint(const core::sync::Clock& clock = core::sync::SystemClock());
bool IsAlive(const core::sync::Clock& clock = core::sync::SystemClock());

// Back to the zero time (tests).
void ResetForTest();

}  // namespace zq::agents::dbstatus

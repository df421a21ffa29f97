// The process uptime counter: whole seconds since the uptime task started,
// at least 1. Read from any thread.
#pragma once

#include <cstdint>

#include "core/sync/clock.h"

namespace zq::core::uptime {

uint32_t GetUptimeSeconds();

// Starts the uptime task on `clock` the first time it is called (at process
// initialisation, before options are read); later calls do nothing. The
// task runs a one-second ticker, drops its first tick and adds 1 on every
// later one; it never ends. REQUIRES: `clock` outlives the process.
void StartUptimeTask(sync::Clock& clock = sync::SystemClock());

}  // namespace zq::core::uptime

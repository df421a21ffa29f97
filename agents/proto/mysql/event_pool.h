// Moved to sink/event_pool.h; this name stays only until the work in flight on
// the file lands, then goes.
#pragma once
#include "agents/proto/mysql/sink/event_pool.h"

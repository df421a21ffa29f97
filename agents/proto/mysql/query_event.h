// Moved to sink/query_event.h; this name stays only until the work in flight on
// the file lands, then goes.
#pragma once
#include "agents/proto/mysql/sink/query_event.h"

// The fuzz build links no logger: reassembly's one log line goes nowhere.
#include "agents/proto/tcp/stream/discard_log.h"

namespace zq::agents::proto::tcp::stream {

void LogDiscardedResponse(uint32_t, uint32_t, size_t, size_t, size_t) {}

}  // namespace zq::agents::proto::tcp::stream

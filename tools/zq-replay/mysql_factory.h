// The MySQL decoder as the replay tool sets it up: the agent's default
// decoder settings, the digest scan limit, and a handler factory whose
// states send their events on the given queue.
#pragma once

#include <cstdint>
#include <memory>

#include "agents/proto/query/queue.h"
#include "agents/proto/tcp/sniffer/tcp_connection_handler.h"

namespace zq::tools::replay {

// `max-digest-length` as the agent takes it: 0 or less, or above 65000,
// becomes 65000.
void ConfigureDecoder(int64_t maxDigestLength);

agents::proto::tcp::sniffer::TcpConnectionHandlerFactory MySQLHandlerFactory(
    std::shared_ptr<agents::proto::query::QueryEventQueue> events);

}  // namespace zq::tools::replay

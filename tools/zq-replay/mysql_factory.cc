#include "tools/zq-replay/mysql_factory.h"

#include "agents/proto/mysql/connection_state.h"
#include "core/digest/settings.h"

namespace zq::tools::replay {

void ConfigureDecoder(int64_t maxDigestLength) {
  if (maxDigestLength <= 0 || maxDigestLength > 65000) maxDigestLength = 65000;
  core::digest::SetMaxDigestLength(maxDigestLength);
}

agents::proto::tcp::sniffer::TcpConnectionHandlerFactory MySQLHandlerFactory(
    std::shared_ptr<agents::proto::query::QueryEventQueue> events) {
  return [events] { return std::make_unique<agents::proto::mysql::MySQLConnectionState>(events); };
}

}  // namespace zq::tools::replay

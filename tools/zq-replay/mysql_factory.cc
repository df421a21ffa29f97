/*
 * Builds the replay's MySQL decoder settings from the agent's defaults with the given digest
 * limit.
 */
#include "tools/zq-replay/mysql_factory.h"

#include "agents/options/mysql_options.h"

namespace zq::tools::replay {

agents::proto::mysql::DecoderSettings ReplayDecoderSettings(int64_t maxDigestLength) {
  return agents::options::DefaultDecoderSettings(maxDigestLength);
}

}  // namespace zq::tools::replay

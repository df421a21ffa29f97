#include "tools/zq-replay/mysql_factory.h"

#include "agents/options/derive.h"
#include "agents/options/mysql_options.h"

namespace zq::tools::replay {

agents::proto::mysql::DecoderSettings ReplayDecoderSettings(int64_t maxDigestLength) {
  agents::proto::mysql::DecoderSettings s = agents::options::DefaultDecoderSettings();
  s.digest.SetMaxDigestLength(agents::options::ClampMaxDigestLength(maxDigestLength));
  return s;
}

}  // namespace zq::tools::replay

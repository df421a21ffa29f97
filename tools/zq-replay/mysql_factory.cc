#include "tools/zq-replay/mysql_factory.h"

namespace zq::tools::replay {

agents::proto::mysql::DecoderSettings ReplayDecoderSettings(int64_t maxDigestLength) {
  if (maxDigestLength <= 0 || maxDigestLength > 65000) maxDigestLength = 65000;
  agents::proto::mysql::DecoderSettings s;
  s.digest.SetMaxDigestLength(maxDigestLength);
  return s;
}

}  // namespace zq::tools::replay

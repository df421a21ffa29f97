// The MySQL decoder as the replay tool sets it up: the agent's default
// decoder settings with the digest scan limit of the command line.
#pragma once

#include <cstdint>

#include "agents/proto/mysql/decoder_settings.h"

namespace zq::tools::replay {

// `max-digest-length` as the agent takes it: 0 or less, or above 65000,
// becomes 65000.
agents::proto::mysql::DecoderSettings ReplayDecoderSettings(int64_t maxDigestLength);

}  // namespace zq::tools::replay

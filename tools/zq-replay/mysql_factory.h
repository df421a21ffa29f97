// The MySQL decoder as the replay tool sets it up: the agent's default
// decoder and digest settings and tag lists (agents/options, the one
// source of them)
// with the digest scan limit of the command line, so that the replay gives
// every statement the digest and query id the agent gives it.
#pragma once

#include <cstdint>

#include "agents/proto/mysql/decoder_settings.h"

namespace zq::tools::replay {

// `max-digest-length` as the agent takes it: 0 or less, or above 65000,
// becomes 65000.
agents::proto::mysql::DecoderSettings ReplayDecoderSettings(int64_t maxDigestLength);

}  // namespace zq::tools::replay

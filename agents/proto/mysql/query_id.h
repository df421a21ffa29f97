// The query id of a digest text: the first 8 bytes of its MD5, big-endian.
#pragma once

#include <cstdint>
#include <string_view>

namespace zq::agents::proto::mysql {

uint64_t QueryIdOf(std::string_view digest);

}  // namespace zq::agents::proto::mysql

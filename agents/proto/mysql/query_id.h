// The query id of a digest text: the first 8 bytes of its MD5, big-endian.
// The decoder's name for the one query-id rule of the query package.
#pragma once

#include <cstdint>
#include <string_view>

#include "agents/proto/query/query_id.h"

namespace zq::agents::proto::mysql {

inline uint64_t QueryIdOf(std::string_view digest) { return query::QueryID(digest); }

}  // namespace zq::agents::proto::mysql

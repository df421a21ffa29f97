// QueryTag: one tag of one query family, from the query metrics task to the
// tag upload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/dbagent/tag_text.h"

#include "core/sync/chan.h"

namespace zq::agents::dbagent {

struct QueryTag {
  uint64_t Query = 0;  // the family's query id
  TagText Key;
  TagText Value;
  bool operator==(const QueryTag&) const = default;
};

using QueryTagQueue = core::sync::Chan<QueryTag>;
inline constexpr size_t kQueryTagQueueSize = 4096;

}  // namespace zq::agents::dbagent

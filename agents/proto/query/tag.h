// The query-comment tag carried by query events: the digester's tag.
#pragma once

#include "core/digest/tag.h"

namespace zq::agents::proto::query {

using Tag = core::digest::Tag;

}  // namespace zq::agents::proto::query

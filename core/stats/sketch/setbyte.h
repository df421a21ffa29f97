// setbyte: the set sketch keyed by byte strings, through their CRC-64.
#pragma once

#include <string_view>

#include "core/stats/sketch/crc64.h"
#include "core/stats/sketch/set.h"

namespace zq::core::stats::sketch::setbyte {

inline SeenState Update(set::Sketch& sketch, std::string_view bytes) { return sketch.Update(Crc64(bytes)); }

}  // namespace zq::core::stats::sketch::setbyte

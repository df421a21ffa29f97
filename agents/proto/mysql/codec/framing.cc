#include "agents/proto/mysql/codec/framing.h"

#include <algorithm>

#include "fmt/format.h"

namespace zq::agents::proto::mysql {

std::string TrailingBytesText(uint32_t want, uint32_t surplus) {
  return fmt::format("want to read {}, and {} bytes remain in reader", want, surplus);
}

std::optional<std::span<const uint8_t>> CutAtZero(std::span<const uint8_t> bytes) {
  auto it = std::find(bytes.begin(), bytes.end(), uint8_t(0));
  if (it == bytes.end()) return std::nullopt;
  return bytes.first(size_t(it - bytes.begin()));
}

}  // namespace zq::agents::proto::mysql

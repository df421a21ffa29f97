// Fuzzes the execute parameter block: frame checks, value decoding and the
// text rebuild, with and without types saved by an earlier execute.
//
// Input: byte 0 low 6 bits = number of parameters, bit 6 = saved types
// present (taken from the next 2 * n bytes), then the parameter block.
// Properties: no read outside the block (the sanitizers watch), and a
// second String() gives the same text as the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/mysql/codec/statement/execute_params.h"

namespace st = zq::agents::proto::mysql::statement;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint16_t numParams = data[0] & 0x3F;
  const bool haveSaved = (data[0] & 0x40) != 0;
  size_t at = 1;
  st::ParamTypes saved;
  if (haveSaved) {
    const size_t n = 2 * size_t(numParams);
    if (size - at < n) return 0;
    saved = st::ParamTypes(std::make_shared<const std::vector<uint8_t>>(data + at, data + at + n), 0, uint32_t(n));
    at += n;
  }
  // The prepared text has one "?" more than there are parameters every
  // other input, so both the rebuild and its mismatch path run.
  std::string text = "SELECT";
  const size_t marks = numParams + (size % 2);
  for (size_t i = 0; i < marks; ++i) text += i ? ", ?" : " ?";
  auto block = std::make_shared<const std::vector<uint8_t>>(data + at, data + size);
  auto r = st::ProcessExecuteParamBytes(block, std::make_shared<const std::string>(text), numParams, &saved, 0);
  if (r) {
    const std::string first = r->String();
    if (r->String() != first) std::abort();
  }
  return 0;
}

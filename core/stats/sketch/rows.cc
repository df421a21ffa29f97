/*
 * Turns a sketch size into seven prime row lengths. It also writes the error that an option parser
 * reports for a size that cannot be built, and throws the fault Rows raises for such a size.
 */
#include "core/stats/sketch/rows.h"

#include <fmt/format.h>

#include <cmath>

#include "core/stats/sketch/primes.h"
#include "process/fault.h"

namespace zq::core::stats::sketch {

std::optional<std::array<uint32_t, kRows>> RowLengths(int64_t size) {
  if (size > kMaxSketchSize) return std::nullopt;
  // For example, 128 gives 183. kMaxSketchSize gives ceil(1,497,982.86) = 1,497,983, whose seven
  // primes are the last ones the table holds.
  double start = std::ceil(static_cast<double>(size) * 10 / 7);
  if (start < 0) start = 0;  // every start of 2 or less begins at 2
  auto primes = lastseen::GetPrimesFrom(static_cast<int64_t>(start), kRows);
  if (primes.size() < kRows) return std::nullopt;
  std::array<uint32_t, kRows> out{};
  for (size_t i = 0; i < kRows; ++i) out[i] = primes[i];
  return out;
}

std::optional<std::string> CheckSketchSize(std::string_view option, int64_t size) {
  if (RowLengths(size)) return std::nullopt;
  return fmt::format("{}: {} is above the largest supported size {}", option, size, kMaxSketchSize);
}

void ThrowUnsupportedSize() { throw process::Fault("NewSketch unsupported size"); }

}  // namespace zq::core::stats::sketch

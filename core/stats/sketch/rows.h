// Rows: the seven rows of a sketch in one block, sized from the number of
// keys the sketch is meant for, and the seen states the lookups answer.
//
// Sizing: the seven consecutive primes from ceil(size * 10 / 7) are the row
// lengths. Sizes above kMaxSketchSize find fewer than seven primes in the
// table; constructing such a sketch is a programming fault ("NewSketch
// unsupported size"), so every option that sizes a sketch is checked with
// CheckSketchSize where it is parsed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::core::stats::sketch {

inline constexpr int64_t kMaxSketchSize = 1'048'588;
inline constexpr size_t kRows = 7;

enum SeenState : uint8_t {
  kNeverSeen = 0,       // a cell of the key was empty
  kPerhapsSeen = 1,     // every cell was taken, none (or only collisions) by this key
  kDefinitelySeen = 2,  // every cell was taken and one held this key's mark
};

// The row lengths for `size` keys, or nothing when the size is above
// kMaxSketchSize.
std::optional<std::array<uint32_t, kRows>> RowLengths(int64_t size);

// Empty when `size` can be built; else the error text for option `option`.
std::optional<std::string> CheckSketchSize(std::string_view option, int64_t size);

// Seven rows of T in one vector, zero-filled.
template <class T>
class Rows {
 public:
  // Throws core::sync::Fault("NewSketch unsupported size") above kMaxSketchSize.
  explicit Rows(int64_t size);

  // Calls f(cell) for the key's cell in each row, in row order.
  template <class F>
  void ForEachCell(uint64_t key, F&& f) {
    for (size_t r = 0; r < kRows; ++r) f(cells_[offsets_[r] + key % lengths_[r]]);
  }

  const std::array<uint32_t, kRows>& lengths() const { return lengths_; }
  size_t HeapBytes() const { return cells_.capacity() * sizeof(T); }

 private:
  std::array<uint32_t, kRows> lengths_{};
  std::array<size_t, kRows> offsets_{};
  std::vector<T> cells_;
};

[[noreturn]] void ThrowUnsupportedSize();

template <class T>
Rows<T>::Rows(int64_t size) {
  auto lengths = RowLengths(size);
  if (!lengths) ThrowUnsupportedSize();
  lengths_ = *lengths;
  size_t total = 0;
  for (size_t r = 0; r < kRows; ++r) {
    offsets_[r] = total;
    total += lengths_[r];
  }
  cells_.assign(total, T{0});
}

// (length of the first row * 7 + 9) / 10: the number of keys the rows hold
// comfortably.
inline uint32_t CapacityOf(const std::array<uint32_t, kRows>& lengths) {
  return static_cast<uint32_t>((uint64_t{lengths[0]} * 7 + 9) / 10);
}

}  // namespace zq::core::stats::sketch

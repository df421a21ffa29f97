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
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

// Seven rows of T in one block that reads as zeros. The block comes from
// calloc: a large one is fresh anonymous memory, zero on first touch, so a
// sketch of a million keys costs neither the time to clear 40 MB nor 40 MB
// of resident memory until its cells are used.
template <class T>
class Rows {
  static_assert(std::is_trivial_v<T>, "cells are plain numbers, valid as all-zero bytes");

 public:
  // Throws process::Fault("NewSketch unsupported size") above kMaxSketchSize.
  explicit Rows(int64_t size);

  // Calls f(cell) for the key's cell in each row, in row order.
  template <class F>
  void ForEachCell(uint64_t key, F&& f) {
    for (size_t r = 0; r < kRows; ++r) f(cells_[offsets_[r] + key % lengths_[r]]);
  }

  const std::array<uint32_t, kRows>& lengths() const { return lengths_; }
  size_t HeapBytes() const { return total_ * sizeof(T); }
  // The block itself, for tests that look at which of its pages are resident.
  const T* data() const { return cells_.get(); }

 private:
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };

  std::array<uint32_t, kRows> lengths_{};
  std::array<size_t, kRows> offsets_{};
  size_t total_ = 0;
  std::unique_ptr<T[], Free> cells_;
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
  total_ = total;
  cells_.reset(static_cast<T*>(std::calloc(total, sizeof(T))));
  if (!cells_) throw std::bad_alloc();
}

// (length of the first row * 7 + 9) / 10: the number of keys the rows hold
// comfortably.
inline uint32_t CapacityOf(const std::array<uint32_t, kRows>& lengths) {
  return static_cast<uint32_t>((uint64_t{lengths[0]} * 7 + 9) / 10);
}

}  // namespace zq::core::stats::sketch

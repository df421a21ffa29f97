#include "quantile/stream.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "process/fault.h"

namespace zq::quantile {

Stream Stream::NewTargeted(std::initializer_list<double> quantiles) {
  Stream s;
  s.targets_.assign(quantiles.begin(), quantiles.end());
  return s;
}

// f(s, r): the width an entry at rank r may stand for, the tightest of the
// targets' bounds.
double Stream::invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (double q : targets_) {
    double f = r >= q * n_ ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
    m = std::min(m, f);
  }
  return m;
}

void Stream::Insert(double value) {
  if (b_.size() == b_.capacity()) {
    // Grow by doubling up to the room, so a family that saw a handful of
    // latencies holds a handful of entries.
    b_.reserve(std::min(kBufferRoom, std::max<size_t>(8, b_.capacity() * 2)));
  }
  b_.push_back(value);
  sorted_ = false;
  if (b_.size() >= kBufferRoom) {
    flush();
    compress();
  }
}

namespace {

// Sorts ascending by an LSD radix sort over the bytes of each value's
// order-preserving bit pattern, skipping bytes that every value shares
// (latencies are whole nanoseconds, so the low mantissa bytes are mostly
// zero). Several times faster than a comparison sort on the 500-value
// buffers, where the sort was most of the cost of an insert. The order
// equals a comparison sort's except that -0 comes before +0 and NaNs sort
// by their bits; latencies are neither.
void RadixSort(std::vector<double>& v) {
  const size_t n = v.size();
  if (n < 64) {
    std::sort(v.begin(), v.end());
    return;
  }
  thread_local std::vector<uint64_t> keys, spare;
  keys.resize(n);
  spare.resize(n);
  uint32_t count[8][256] = {};
  for (size_t i = 0; i < n; ++i) {
    auto bits = std::bit_cast<uint64_t>(v[i]);
    uint64_t key = (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
    keys[i] = key;
    for (int b = 0; b < 8; ++b) ++count[b][(key >> (8 * b)) & 0xff];
  }
  uint64_t* src = keys.data();
  uint64_t* dst = spare.data();
  for (int b = 0; b < 8; ++b) {
    uint32_t* c = count[b];
    if (c[(src[0] >> (8 * b)) & 0xff] == n) continue;  // one byte value: already in order
    uint32_t sum = 0;
    for (int d = 0; d < 256; ++d) {
      uint32_t here = c[d];
      c[d] = sum;
      sum += here;
    }
    for (size_t i = 0; i < n; ++i) dst[c[(src[i] >> (8 * b)) & 0xff]++] = src[i];
    std::swap(src, dst);
  }
  for (size_t i = 0; i < n; ++i) {
    uint64_t key = src[i];
    uint64_t bits = (key >> 63) != 0 ? key & ~(uint64_t{1} << 63) : ~key;
    v[i] = std::bit_cast<double>(bits);
  }
}

}  // namespace

void Stream::insert(double value, double width, double delta) {
  if (width != 1 || delta != 0) throw process::Fault("quantile: only entries of width 1 and delta 0 are buffered");
  Insert(value);
}

void Stream::sortBuffer() {
  if (sorted_) return;
  RadixSort(b_);
  sorted_ = true;
}

void Stream::flush() {
  sortBuffer();
  merge();
  b_.clear();
}

// Merges the sorted buffer into the summary. r is the rank of the summary
// entries passed so far; entries added by this merge do not raise it, while
// n grows with every entry, as the invariant of the next one sees it.
void Stream::merge() {
  if (b_.empty()) return;
  thread_local Samples out;
  out.clear();
  out.reserve(l_.size() + b_.size());
  double r = 0;
  size_t i = 0;
  for (double v : b_) {
    while (i < l_.size() && !(l_[i].Value > v)) {
      r += l_[i].Width;
      out.push_back(l_[i]);
      ++i;
    }
    if (i >= l_.size()) {
      out.push_back(Sample{v, 1, 0});
    } else {
      // A value below l_[i] cannot rank higher than l_[i] can, so its
      // uncertainty never exceeds that entry's width and uncertainty less
      // one. Without this bound a 0.99 target with error 0.01 gives entries
      // below a compressed run an uncertainty near twice the count, and the
      // query stops at the first of them: the p99 came out as the smallest
      // value of the stream.
      const Sample& next = l_[i];
      double delta = std::min(std::floor(invariant(r)) - 1, next.Width + next.Delta - 1);
      out.push_back(Sample{v, 1, delta});
    }
    n_ += 1;
  }
  out.insert(out.end(), l_.begin() + static_cast<ptrdiff_t>(i), l_.end());
  l_.assign(out.begin(), out.end());
}

// Walks the summary from its top down, folding an entry into the one above
// it while their joint width and uncertainty stay within the invariant.
// Kept entries are written from the back; the front is cut off at the end.
void Stream::compress() {
  if (l_.size() < 2) return;
  size_t w = l_.size() - 1;  // where x lives
  Sample x = l_[w];
  double r = n_ - 1 - x.Width;
  for (size_t k = l_.size() - 1; k-- > 0;) {
    Sample c = l_[k];
    if (c.Width + x.Width + x.Delta <= invariant(r)) {
      x.Width += c.Width;
      l_[w] = x;
    } else {
      x = c;
      --w;
      l_[w] = c;
    }
    r -= c.Width;
  }
  l_.erase(l_.begin(), l_.begin() + static_cast<ptrdiff_t>(w));
}

double Stream::Query(double q) {
  if (!l_.empty()) {
    flush();
    double t = std::ceil(q * n_);
    t += std::ceil(invariant(t) / 2);
    const Sample* p = &l_[0];
    double r = 0;
    for (size_t k = 1; k < l_.size(); ++k) {
      const Sample& c = l_[k];
      if (r + c.Width + c.Delta > t) return p->Value;
      r += p->Width;
      p = &c;
    }
    return p->Value;
  }
  if (b_.empty()) return 0;
  double pos = static_cast<double>(b_.size()) * q;
  // The integer part, kept inside the buffer for a q outside [0, 1].
  size_t k = 0;
  if (pos >= static_cast<double>(b_.size())) {
    k = b_.size();
  } else if (pos > 0) {
    k = static_cast<size_t>(pos);
  }
  if (k > 0) --k;
  sortBuffer();
  return b_[k];
}

void Stream::Clear() {
  l_.clear();
  b_.clear();
  n_ = 0;
}

}  // namespace zq::quantile

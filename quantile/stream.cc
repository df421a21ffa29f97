#include "quantile/stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

void Stream::insert(double value, double width, double delta) {
  if (b_.size() == b_.capacity()) {
    // Grow by doubling up to the room, so a family that saw a handful of
    // latencies holds a handful of entries.
    b_.reserve(std::min(kBufferRoom, std::max<size_t>(8, b_.capacity() * 2)));
  }
  b_.push_back(Sample{value, width, delta});
  sorted_ = false;
  if (b_.size() >= kBufferRoom) {
    flush();
    compress();
  }
}

void Stream::sortBuffer() {
  if (sorted_) return;
  std::sort(b_.begin(), b_.end(), [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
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
  for (const Sample& e : b_) {
    while (i < l_.size() && !(l_[i].Value > e.Value)) {
      r += l_[i].Width;
      out.push_back(l_[i]);
      ++i;
    }
    if (i >= l_.size()) {
      out.push_back(Sample{e.Value, e.Width, 0});
    } else {
      // A value below l_[i] cannot rank higher than l_[i] can, so its
      // uncertainty never exceeds that entry's width and uncertainty less
      // one. Without this bound a 0.99 target with error 0.01 gives entries
      // below a compressed run an uncertainty near twice the count, and the
      // query stops at the first of them: the p99 came out as the smallest
      // value of the stream.
      const Sample& next = l_[i];
      double delta = std::min(std::floor(invariant(r)) - 1, next.Width + next.Delta - 1);
      out.push_back(Sample{e.Value, e.Width, delta});
    }
    n_ += e.Width;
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
  return b_[k].Value;
}

void Stream::Clear() {
  l_.clear();
  b_.clear();
  n_ = 0;
}

}  // namespace zq::quantile

// Stream: a targeted quantile summary (the biased-quantiles scheme of
// Cormode, Korn, Muthukrishnan and Srivastava) of the values inserted since
// it was last cleared.
//
// The steps are fixed rather than an error bound: every statistics record
// of the query metrics must give the same answer for the same input, so the
// buffer size, the merge, the compress rule and the query walk below are the
// contract, and the golden traces of the tests hold them.
//
// - Values go into a buffer with room for kBufferRoom entries. The insert
//   that fills it merges the buffer into the summary and compresses the
//   summary.
// - Query answers from the buffer alone while nothing was merged yet;
//   otherwise it merges the buffer (without compressing) and walks the
//   summary. So Query mutates the stream.
// - A new stream holds no memory beyond itself: the buffer is allocated by
//   the first insert and grows to its room, so idle families cost little.
//   Clear keeps the storage for the next second.
// - Not thread-safe; each stream belongs to one task.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "absl/container/inlined_vector.h"

namespace zq::quantile {

struct Sample {
  double Value = 0;
  double Width = 0;  // how many observations this entry stands for
  double Delta = 0;  // the entry's rank uncertainty
  bool operator==(const Sample&) const = default;
};

using Samples = std::vector<Sample>;

class Stream {
 public:
  static constexpr size_t kBufferRoom = 500;
  static constexpr double kDefaultEpsilon = 0.01;

  // A stream for the given target quantiles (each in (0, 1)), with the
  // default error bound.
  static Stream NewTargeted(std::initializer_list<double> quantiles);

  Stream() = default;  // targets nothing: f is the largest finite float
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;
  Stream(const Stream&) = default;
  Stream& operator=(const Stream&) = default;

  void SetEpsilon(double epsilon) { epsilon_ = epsilon; }
  double Epsilon() const { return epsilon_; }

  // One observation (an entry of width 1 and uncertainty 0, the only kind
  // the statistics insert). The buffer keeps the bare values: a third of
  // the memory of whole entries, and a faster sort.
  void Insert(double value);
  // The general form of an entry; the buffer holds only width 1 and
  // uncertainty 0, anything else is a programming fault (process::Fault).
  void insert(double value, double width, double delta);

  // The estimate of quantile q; 0 when the stream holds nothing.
  double Query(double q);

  // Empties the summary and the buffer; the error bound and the targets stay.
  void Clear();

  // Total width merged into the summary (the buffer not counted).
  double MergedCount() const { return n_; }
  size_t BufferedCount() const { return b_.size(); }
  // Read-only views for tests and memory accounting.
  const Samples& Summary() const { return l_; }
  const std::vector<double>& Buffer() const { return b_; }
  size_t HeapBytes() const { return l_.capacity() * sizeof(Sample) + b_.capacity() * sizeof(double); }

 private:
  double invariant(double r) const;
  void flush();
  void merge();
  void compress();
  void sortBuffer();

  absl::InlinedVector<double, 1> targets_;
  double epsilon_ = kDefaultEpsilon;
  double n_ = 0;
  Samples l_;  // the merged summary, ascending by value
  std::vector<double> b_;  // the buffer: values of width 1, uncertainty 0
  bool sorted_ = true;
};

}  // namespace zq::quantile

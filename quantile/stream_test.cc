#include "quantile/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "process/fault.h"

namespace zq::quantile {
namespace {

// The value source of the golden traces (quantile/testdata/golden.py draws
// the same numbers).
struct Lcg {
  uint64_t x;
  double Next(uint64_t span, uint64_t base) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>((x >> 33) % span + base);
  }
};

TEST(QuantileStreamTest, BufferOnlyAnswers) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double q;
    double want;
  };
  const Case cases[] = {
      {"empty", {}, 0.99, 0},
      {"empty_median", {}, 0.5, 0},
      {"one_value", {42}, 0.99, 42},
      {"three_unsorted", {5, 1, 3}, 0.99, 3},  // 2.97 -> 2, lowered to 1
      {"three_low_q", {5, 1, 3}, 0.1, 1},      // 0.3 -> 0, stays 0
      {"four_q1", {4, 3, 2, 1}, 1.0, 4},       // 4 -> 3
      {"q_above_one_stays_inside", {4, 3, 2, 1}, 7.0, 4},
      {"q_negative_stays_inside", {4, 3, 2, 1}, -1.0, 1},
  };
  for (const auto& c : cases) {
    Stream s = Stream::NewTargeted({0.99});
    for (double v : c.values) s.Insert(v);
    EXPECT_EQ(s.Query(c.q), c.want) << c.name;
    EXPECT_TRUE(s.Summary().empty()) << c.name;
  }
}

TEST(QuantileStreamTest, GeneralInsertTakesOnlyUnitEntries) {
  Stream s = Stream::NewTargeted({0.99});
  s.insert(7, 1, 0);
  EXPECT_EQ(s.Query(0.99), 7);
  EXPECT_THROW(s.insert(7, 2, 0), process::Fault);
  EXPECT_THROW(s.insert(7, 1, 3), process::Fault);
  EXPECT_EQ(s.BufferedCount(), 1u);
}

TEST(QuantileStreamTest, FiveHundredthInsertMergesAndCompresses) {
  Stream s = Stream::NewTargeted({0.99});
  for (int i = 0; i < 499; ++i) s.Insert(i + 1);
  EXPECT_EQ(s.BufferedCount(), 499u);
  EXPECT_TRUE(s.Summary().empty());
  s.Insert(500);
  EXPECT_EQ(s.BufferedCount(), 0u);
  EXPECT_EQ(s.MergedCount(), 500);
  // Every rank below the top may be folded into the top entry for this
  // target and error: one entry of width 500 remains.
  ASSERT_EQ(s.Summary().size(), 1u);
  EXPECT_EQ(s.Summary()[0], (Sample{500, 500, 0}));
  EXPECT_EQ(s.Query(0.99), 500);
}

TEST(QuantileStreamTest, QueryMergesBufferWithoutCompressing) {
  Stream s = Stream::NewTargeted({0.99});
  for (int i = 0; i < 500; ++i) s.Insert(1000 + i);
  for (int i = 0; i < 10; ++i) s.Insert(i);
  EXPECT_EQ(s.Summary().size(), 1u);
  s.Query(0.99);
  EXPECT_EQ(s.BufferedCount(), 0u);
  EXPECT_EQ(s.Summary().size(), 11u);  // merged, not compressed
  EXPECT_EQ(s.MergedCount(), 510);
  // The ten new entries sit below the run of 500; their uncertainty is
  // bounded by it (500 + 0 - 1), not the invariant's 2 * 510 - 1.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(s.Summary()[i].Delta, 499) << i;
}

TEST(QuantileStreamTest, ClearKeepsEpsilonAndStorage) {
  Stream s = Stream::NewTargeted({0.99});
  s.SetEpsilon(0.001);
  for (int i = 0; i < 777; ++i) s.Insert(i);
  size_t bytes = s.HeapBytes();
  s.Clear();
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.MergedCount(), 0);
  EXPECT_EQ(s.BufferedCount(), 0u);
  EXPECT_EQ(s.Epsilon(), 0.001);
  EXPECT_EQ(s.HeapBytes(), bytes);
  s.Insert(9);
  EXPECT_EQ(s.Query(0.99), 9);
}

TEST(QuantileStreamTest, NewStreamHoldsNoBuffer) {
  Stream s = Stream::NewTargeted({0.99});
  EXPECT_EQ(s.HeapBytes(), 0u);
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.HeapBytes(), 0u);
  s.Insert(1);
  EXPECT_GT(s.HeapBytes(), 0u);
  EXPECT_LE(s.HeapBytes(), 16 * sizeof(Sample));  // a handful, not the room of 500
  for (int i = 0; i < 499; ++i) s.Insert(i);
  EXPECT_LE(s.Buffer().capacity(), Stream::kBufferRoom);
}

// The buffer's sort (a radix sort over the values' bits) against a
// comparison sort, on values of every sign and magnitude, with repeats.
TEST(QuantileStreamTest, BufferSortMatchesComparisonSort) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> exponent(-30, 30);
  std::vector<double> xs;
  for (int i = 0; i < 499; ++i) {
    double v = std::pow(10.0, exponent(rng)) * (rng() % 3 == 0 ? -1 : 1);
    if (i % 17 == 0) v = 0;
    if (i % 23 == 0) v = std::floor(v);
    if (i % 29 == 0 && !xs.empty()) v = xs[rng() % xs.size()];
    xs.push_back(v);
  }
  xs[1] = std::numeric_limits<double>::infinity();
  xs[2] = -std::numeric_limits<double>::infinity();
  xs[3] = std::numeric_limits<double>::max();
  xs[4] = std::numeric_limits<double>::denorm_min();
  xs[5] = -std::numeric_limits<double>::denorm_min();
  Stream s = Stream::NewTargeted({0.99});
  for (double v : xs) s.Insert(v);
  std::vector<double> want = xs;
  std::sort(want.begin(), want.end());
  for (double q : {0.0, 0.01, 0.25, 0.5, 0.9, 0.99, 1.0}) {
    size_t k = static_cast<size_t>(want.size() * q);
    if (k > 0) --k;
    EXPECT_EQ(s.Query(q), want[k]) << q;
  }
  EXPECT_EQ(s.Buffer(), want);

  // And through the merge: the summary is in ascending order.
  Stream m = Stream::NewTargeted({0.99});
  for (int i = 0; i < 1234; ++i) m.Insert(std::floor(std::pow(10.0, exponent(rng) / 5 + 6)));
  m.Query(0.99);
  EXPECT_TRUE(std::is_sorted(m.Summary().begin(), m.Summary().end(),
                             [](const Sample& a, const Sample& b) { return a.Value < b.Value; }));
}

// Golden traces: fixed inputs and the exact answers and summaries that
// quantile/testdata/golden.py computes by a literal transcription of the
// algorithm.
TEST(QuantileStreamTest, GoldenTraces) {
  std::ifstream in(ZQ_SOURCE_DIR "/quantile/testdata/golden.txt");
  ASSERT_TRUE(in) << "run from the source directory";
  std::string line;
  Stream s;
  Lcg lcg{0};
  uint64_t span = 1, base = 0;
  std::string name;
  int cases = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string op;
    f >> op;
    if (op == "case") {
      double eps, q;
      f >> name >> eps;
      std::vector<double> targets;
      while (f >> q) targets.push_back(q);
      ASSERT_FALSE(targets.empty());
      s = Stream::NewTargeted({targets[0]});
      if (targets.size() == 3) s = Stream::NewTargeted({targets[0], targets[1], targets[2]});
      ASSERT_TRUE(targets.size() == 1 || targets.size() == 3) << name;
      s.SetEpsilon(eps);
    } else if (op == "lcg") {
      f >> lcg.x >> span >> base;
    } else if (op == "ins") {
      int n;
      f >> n;
      for (int i = 0; i < n; ++i) s.Insert(lcg.Next(span, base));
    } else if (op == "q") {
      double q, want;
      f >> q >> want;
      EXPECT_EQ(s.Query(q), want) << name << " q=" << q;
    } else if (op == "dump") {
      size_t len, buffered;
      double n;
      f >> len >> n >> buffered;
      EXPECT_EQ(s.MergedCount(), n) << name;
      EXPECT_EQ(s.BufferedCount(), buffered) << name;
      ASSERT_EQ(s.Summary().size(), len) << name;
      for (size_t i = 0; i < len; ++i) {
        ASSERT_TRUE(std::getline(in, line));
        std::istringstream e(line);
        std::string tag;
        Sample want;
        e >> tag >> want.Value >> want.Width >> want.Delta;
        ASSERT_EQ(tag, "s");
        EXPECT_EQ(s.Summary()[i], want) << name << " entry " << i;
      }
    } else if (op == "end") {
      ++cases;
    }
  }
  EXPECT_EQ(cases, 5);
}

// Not a bound the stream promises: a guard against gross faults (a p99
// below the median, the smallest value), over the counts a family reaches
// in one second and beyond, with partly filled buffers at query time.
TEST(QuantileStreamTest, P99NearExactOnRandomInput) {
  std::mt19937_64 rng(12345);
  std::lognormal_distribution<double> latency(13.0, 1.0);  // around 0.5 ms in ns
  for (double eps : {0.01, 0.001}) {
    for (int n : {300, 501, 999, 1000, 1234, 2999, 20000, 200003}) {
      Stream s = Stream::NewTargeted({0.99});
      s.SetEpsilon(eps);
      std::vector<double> xs(n);
      for (auto& x : xs) {
        x = std::floor(latency(rng));
        s.Insert(x);
      }
      double got = s.Query(0.99);
      std::sort(xs.begin(), xs.end());
      double median = xs[n / 2];
      auto atOrBelow = std::upper_bound(xs.begin(), xs.end(), got) - xs.begin();
      double rank = static_cast<double>(atOrBelow) / n;
      EXPECT_GT(got, median) << "eps=" << eps << " n=" << n;
      EXPECT_GE(rank, 0.97) << "eps=" << eps << " n=" << n;
    }
  }
}

}  // namespace
}  // namespace zq::quantile

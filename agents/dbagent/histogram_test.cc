/*
 * Checks the query latency histogram through the points it writes: the thirteen band names and the
 * padding, which band a latency lands in at and around each edge, that Reset zeroes the counts but
 * keeps every band, and how the padding follows the longest unit text.
 */
#include "agents/dbagent/histogram.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

namespace zq::agents::dbagent {
namespace {

// Each call writes into a fresh sample, so the map shows only the histogram's current counts.
std::map<std::string, double> Points(const histogram& h) {
  core::telemetry::Sample s;
  h.AddSpecimen(s);
  std::map<std::string, double> out;
  for (const auto& [k, p] : s.Points) {
    EXPECT_EQ(p.Type, core::telemetry::kCount);
    out[k] = p.Value;
  }
  return out;
}

const char* const kBandNames[] = {
    "band_0000000us_0000100us", "band_0000100us_0000500us", "band_0000500us_0001000us",
    "band_0001000us_0005000us", "band_0005000us_0010000us", "band_0010000us_0020000us",
    "band_0020000us_0040000us", "band_0040000us_0080000us", "band_0080000us_0160000us",
    "band_0160000us_0320000us", "band_0320000us_0640000us", "band_0640000us_1000000us",
    "band_1000000us_inf",
};

std::string Name(int band) { return std::string("host.totals.queries.latency.") + kBandNames[band] + ".count"; }

TEST(HistogramTest, ThirteenNamedBandsAllWritten) {
  histogram h = newQueryLatencyHistogram();
  // Nine zeros: minPadding is 9, and no unit text is longer, the longest, "1000000us", being 9
  // characters.
  EXPECT_EQ(h.padding(), "000000000");
  ASSERT_EQ(h.bands().size(), 13u);
  EXPECT_EQ(h.bands().back().max, std::numeric_limits<double>::infinity());
  auto got = Points(h);
  ASSERT_EQ(got.size(), 13u);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(got.at(Name(i)), 0) << i;
}

TEST(HistogramTest, IncChoosesTheFirstBandReachingTheLatency) {
  struct Case {
    double seconds;
    int band;  // -1: not counted
  };
  // Edges are upper-inclusive: 0.0001 lands in band 0 and 0.00010001 in band 1, and 1.0 in band 11
  // but 1.0000001 in band 12.
  const Case cases[] = {
      {0, -1},           {-1, -1},         {0.000001, -1},  // 1 µs or less is not counted
      {1000 / 1e9, -1},  // a 1000 ns latency turned into seconds
      {0.0000011, 0},    {0.0001, 0},      {0.00010001, 1}, {0.0005, 1},
      {0.001, 2},        {0.0049, 3},      {0.01, 4},       {0.015, 5},
      {0.04, 6},         {0.08, 7},        {0.16, 8},       {0.3, 9},
      {0.64, 10},        {1.0, 11},        {1.0000001, 12}, {2, 12},
      {1e300, 12},       {std::numeric_limits<double>::infinity(), 12},
      {std::numeric_limits<double>::quiet_NaN(), -1},
  };
  for (const auto& c : cases) {
    histogram h = newQueryLatencyHistogram();
    h.Inc(c.seconds);
    auto got = Points(h);
    for (int i = 0; i < 13; ++i) {
      EXPECT_EQ(got.at(Name(i)), i == c.band ? 1 : 0) << "latency " << c.seconds << " band " << i;
    }
  }
}

TEST(HistogramTest, ResetKeepsBands) {
  histogram h = newQueryLatencyHistogram();
  h.Inc(0.002);
  h.Inc(0.002);
  EXPECT_EQ(Points(h).at(Name(3)), 2);
  h.Reset();
  auto got = Points(h);
  ASSERT_EQ(got.size(), 13u);
  for (const auto& [name, v] : got) EXPECT_EQ(v, 0) << name;
}

TEST(HistogramTest, PaddingFollowsTheLongestUnitText) {
  // The width of 4 comes from "100s", beating minPadding 2, so "0s" becomes "000s" and "1s"
  // becomes "001s", while "inf" stays unpadded.
  histogram h = newHistogram(2, "0s", "inf", {{0, 1, "1s"}, {0, 100, "100s"}});
  EXPECT_EQ(h.padding(), "0000");
  auto got = Points(h);
  EXPECT_EQ(got.count("host.totals.queries.latency.band_000s_001s.count"), 1u);
  EXPECT_EQ(got.count("host.totals.queries.latency.band_001s_100s.count"), 1u);
  EXPECT_EQ(got.count("host.totals.queries.latency.band_100s_inf.count"), 1u);
}

}  // namespace
}  // namespace zq::agents::dbagent

/*
 * Tests the line encoder against exact expected lines. It also checks appending to a buffer that
 * already holds text, the fault for an unknown type letter, and AppendFloat's round trip over
 * random bit patterns.
 */
#include "core/aggregator/text_encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "process/fault.h"

namespace zq::core::aggregator {
namespace {

std::string Line(uint64_t host, std::string_view name, double value, uint8_t type) {
  std::string buf;
  // The time stamp and rate passed here never show up in the line, so the table's lines carry
  // neither.
  encodeObservation(host, name, type, ts::Ts(1'700'000'000), buf, value, 0.5);
  return buf;
}

TEST(TextEncodingTest, Lines) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    uint64_t host;
    std::string name;
    double value;
    uint8_t type;
    std::string want;
  } cases[] = {
      {7, "host.queries.tput", 12.5, 'g', "7 host.queries.tput 12.5 g"},
      {0, "agents.x.metrics_sent.count", 40, 'c', "agents.x.metrics_sent.count 40 c"},
      {7, "host.x.time", 1500, 't', "7 host.x.time 1.5us t"},
      {7, "host.x.time", 2500, 't', "7 host.x.time 2.5us t"},
      {1, "a", 1, 'd', "1 a 1 d"},
      {1, "a", 0.25, 'g', "1 a 0.25 g"},
      {1, "a", 0.1, 'g', "1 a 0.1 g"},
      {1, "a", 1e21, 'g', "1 a 1000000000000000000000 g"},
      {1, "a", 1e-7, 'g', "1 a 0.0000001 g"},
      {1, "a", -3.5, 'c', "1 a -3.5 c"},
      {1, "a", 0, 'c', "1 a 0 c"},
      {1, "a", 123456789.125, 'd', "1 a 123456789.125 d"},
      {1, "a", std::nan(""), 'g', "1 a NaN g"},
      {1, "a", inf, 'g', "1 a +Inf g"},
      {1, "a", -inf, 'g', "1 a -Inf g"},
      {UINT64_MAX, "a", 2, 'c', "18446744073709551615 a 2 c"},
      {0, "", 2, 'c', " 2 c"},
  };
  // The last row shows that an empty name with host 0 still leaves the blank after it.
  for (const Case& c : cases) EXPECT_EQ(Line(c.host, c.name, c.value, c.type), c.want) << c.want;
}

TEST(TextEncodingTest, AppendsToWhatTheBufferHolds) {
  std::string buf = "x 1 c\n";
  std::string& out = encodeObservation(0, "y", 'c', ts::Ts(), buf, 2, 0);
  EXPECT_EQ(&out, &buf);
  // No line feed is put between the old content and the new line; the caller supplies separators.
  EXPECT_EQ(buf, "x 1 c\ny 2 c");
}

TEST(TextEncodingTest, UnknownTypeIsAFault) {
  std::string buf;
  try {
    encodeObservation(1, "a", 'x', ts::Ts(), buf, 1, 0);
    FAIL() << "no fault";
  } catch (const process::Fault& f) {
    EXPECT_EQ(f.text(), "unimplemented type x");
  }
}

// Shortest round-trip texts: every value reads back bit for bit, and none
// uses an exponent.
TEST(TextEncodingTest, ValuesReadBackExactly) {
  // A fixed seed keeps the 20000 patterns the same from run to run.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN and the infinities print as words, so only finite values are checked.
    if (!std::isfinite(v)) continue;
    std::string text;
    AppendFloat(text, v);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    double back = std::strtod(text.c_str(), nullptr);
    // Comparing bytes rather than doubles also tells -0.0 from 0.0.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

}  // namespace
}  // namespace zq::core::aggregator

/*
 * Table tests for version parsing, padding and comparison. The NewGeneric cases pin down where the
 * text is cut, the range 0..9999 and the error text. The Padded cases pin down the width fallback
 * and the all-zero and partial results. The Compare cases show order by numbers rather than by
 * text.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

namespace zq::core::version {
namespace {

// The error quotes the cut text, so "v5.7" reports ''.
TEST(VersionTest, NewGeneric) {
  struct Case {
    std::string in;
    std::string want;  // empty: error
    std::string error;
  } cases[] = {
      {"5.7.30-log", "5.7.30", ""},
      {"8.0", "8.0.0", ""},
      {"10.3", "10.3.0", ""},
      {"8", "8.0.0", ""},
      {"10.5.21-MariaDB-0+deb11u1", "10.5.21", ""},
      {"1.2.3.4", "1.2.3", ""},
      {"1.2.3.x", "1.2.3", ""},  // cut before 'x'; the empty fourth part is not read
      {"0009.0.1", "9.0.1", ""},
      {"00009.0.1", "9.0.1", ""},
      {"1.99999999999999999999.1", "", "invalid version string '1.99999999999999999999.1'"},
      {"9999.9999.9999", "9999.9999.9999", ""},
      {"10000.1.1", "", "invalid version string '10000.1.1'"},
      {"", "", "invalid version string ''"},
      {"v5.7", "", "invalid version string ''"},
      {"5..7", "", "invalid version string '5..7'"},
      {"5.7.", "", "invalid version string '5.7.'"},
  };
  // An empty want marks a case that must fail with exactly c.error.
  for (const Case& c : cases) {
    auto v = NewGeneric(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(v.ok()) << c.in;
      EXPECT_EQ(v.status().message(), c.error) << c.in;
    } else {
      ASSERT_TRUE(v.ok()) << c.in << ": " << v.status();
      EXPECT_EQ(v->String(), c.want) << c.in;
    }
  }
}

// Texts with two or four parts pad to all zeros; a bad middle part stops parsing, so "5.x.30"
// keeps only the 5.
TEST(VersionTest, Padded) {
  struct Case {
    std::string v;
    std::optional<int> width;
    std::string want;
  } cases[] = {
      {"5.7.30", std::nullopt, "0005.0007.0030"},
      {"5.7.30", 0, "0005.0007.0030"},
      {"5.7.30", -3, "0005.0007.0030"},
      {"5.7.30", 2, "05.07.30"},
      {"5.7.1234", 2, "05.07.1234"},
      {"5.7", std::nullopt, "0000.0000.0000"},
      {"5.7.30.1", std::nullopt, "0000.0000.0000"},
      {"5.x.30", std::nullopt, "0005.0000.0000"},
      {"5.7.10000", std::nullopt, "0005.0007.0000"},
      {"", std::nullopt, "0000.0000.0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(Version(c.v).Padded(c.width), c.want) << c.v;
}

// "5.7" is not three parts, so it pads to all zeros and compares equal to 0.0.0.
TEST(VersionTest, Compare) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"5.7.9", "5.7.10", -1}, {"5.7.10", "5.7.9", 1}, {"8.0.0", "8.0.0", 0},
      {"10.3.0", "9.9.9", 1},  {"5.7", "0.0.0", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Compare(Version(c.a), Version(c.b)), c.want) << c.a << " " << c.b;
}

}  // namespace
}  // namespace zq::core::version

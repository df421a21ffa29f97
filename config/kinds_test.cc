// The option kinds: what each accepts, what a rejected text leaves in the
// variable, and the text forms.
#include "config/kinds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/string_choose.h"
#include "config/string_slice.h"
#include "config/value.h"
#include "process/fault.h"

namespace zq::config {
namespace {

using std::chrono::nanoseconds;

// One row of the signed table; the expected value is checked even when the text is rejected.
struct IntCase {
  const char* name;
  const char* text;
  int64_t value;
  const char* error;  // "" when accepted
};

// A rejected text leaves 0 when malformed and the nearest limit when too large. "huge" fails in
// the unsigned read, and that read's uint64 maximum is clamped to the int64 maximum.
TEST(ConfigKinds, SignedIntegers) {
  const IntCase cases[] = {
      {"decimal", "8000", 8000, ""},
      {"plus_sign", "+7", 7, ""},
      {"negative", "-1", -1, ""},
      {"hex", "0x1F", 31, ""},
      {"octal_leading_zero", "017", 15, ""},
      {"octal_prefix", "0o17", 15, ""},
      {"binary", "0b101", 5, ""},
      {"underscores", "1_000_000", 1000000, ""},
      {"underscore_after_prefix", "0x_ff", 255, ""},
      {"zero", "0", 0, ""},
      {"double_underscore", "1__0", 0, "parse error"},
      {"trailing_underscore", "10_", 0, "parse error"},
      {"leading_underscore", "_10", 0, "parse error"},
      {"empty", "", 0, "parse error"},
      {"letters", "abc", 0, "parse error"},
      {"prefix_alone", "0x", 0, "parse error"},
      {"octal_digit_8", "08", 0, "parse error"},
      {"float_text", "1e+06", 0, "parse error"},
      {"blank", " 1", 0, "parse error"},
      {"two_signs", "+-1", 0, "parse error"},
      {"max", "9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"min", "-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"above_max", "9223372036854775808", std::numeric_limits<int64_t>::max(), "value out of range"},
      {"below_min", "-9223372036854775809", std::numeric_limits<int64_t>::min(), "value out of range"},
      {"huge", "99999999999999999999999", std::numeric_limits<int64_t>::max(), "value out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.text, 64);
    EXPECT_EQ(r.value, c.value) << c.name;
    // An accepted text has an OK status, whose message is empty, matching the "" rows.
    EXPECT_EQ(std::string(r.error.message()), c.error) << c.name;
  }
  // A 32-bit destination has 32-bit limits.
  auto r = ParseInt("3000000000", 32);
  // 3000000000 is at least 2^31, so a 32-bit destination gets 2147483647.
  EXPECT_EQ(r.value, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(r.error.message(), "value out of range");
}

// The unsigned reader takes no sign, so "-1" and "+1" fail as parse errors with 0. The first
// number past the uint64 maximum gives that maximum.
TEST(ConfigKinds, UnsignedIntegers) {
  struct Case {
    const char* text;
    uint64_t value;
    const char* error;
  } cases[] = {
      {"500", 500, ""},
      {"0xffffffffffffffff", std::numeric_limits<uint64_t>::max(), ""},
      {"18446744073709551616", std::numeric_limits<uint64_t>::max(), "value out of range"},
      {"-1", 0, "parse error"},
      {"+1", 0, "parse error"},
      {"1.5", 0, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = ParseUint(c.text, 64);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(std::string(r.error.message()), c.error) << c.text;
  }
  auto r = ParseUint("256", 8);
  // At 8 bits, 25*10+6 is 256, one past the limit, so the value is 255.
  EXPECT_EQ(r.value, 255u);
  EXPECT_EQ(r.error.message(), "value out of range");
}

TEST(ConfigKinds, Flags) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = ParseBool(t);
    EXPECT_TRUE(r.value) << t;
    EXPECT_TRUE(r.error.ok()) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = ParseBool(t);
    EXPECT_FALSE(r.value) << t;
    EXPECT_TRUE(r.error.ok()) << t;
  }
  // Any spelling outside the exact list fails and leaves false, including the mixed-case "tRUE"
  // and the empty text.
  for (const char* t : {"yes", "on", "tRUE", "", "2"}) {
    auto r = ParseBool(t);
    EXPECT_FALSE(r.value) << t;
    EXPECT_EQ(r.error.message(), "parse error") << t;
  }
}

// An overflow like "1e400" gives infinity of its sign with a range error, while an underflow like
// "1e-400" is accepted as 0. "1_" reads its digits but fails on the trailing underscore.
TEST(ConfigKinds, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;
    const char* error;
  } cases[] = {
      {"10", 10, ""},
      {"0.25", 0.25, ""},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"1e3", 1000, ""},
      {"-2.5E-3", -0.0025, ""},
      {"1_000.5", 1000.5, ""},
      {"inf", inf, ""},
      {"-Infinity", -inf, ""},
      {"1e400", inf, "value out of range"},
      {"-1e400", -inf, "value out of range"},
      {"1e-400", 0, ""},
      {"", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"1e", 0, "parse error"},
      {"1.2.3", 0, "parse error"},
      {".", 0, "parse error"},
      {"1_", 0, "parse error"},
      {" 1", 0, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = ParseFloat(c.text);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(std::string(r.error.message()), c.error) << c.text;
  }
  // NaN never equals itself, so it is checked with isnan instead of in the table.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value));
}

// The layout switches at decimal exponents -4 and 6: 100000 and 0.0001 stay fixed, while 1e6 and
// 0.00001 go scientific. 8388608 keeps all its digits in scientific form.
TEST(ConfigKinds, FloatTextForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},         {1, "1"},           {10, "10"},       {360, "360"},           {0.1, "0.1"},
      {100000, "100000"}, {1e6, "1e+06"},   {8388608, "8.388608e+06"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {1.5e-7, "1.5e-07"}, {123456.7, "123456.7"}, {-2.5, "-2.5"},
      {1e21, "1e+21"},  {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.text) << c.text;
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
}

// The largest accepted total is the int64 maximum in nanoseconds, and one more nanosecond is
// rejected. A bare number needs a unit unless it is 0, and "1.s" passes because the whole part is
// enough.
TEST(ConfigKinds, Durations) {
  struct Case {
    const char* text;
    int64_t ns;
    bool ok;
  } cases[] = {
      {"0", 0, true},
      {"5s", 5'000'000'000, true},
      {"1m30s", 90'000'000'000, true},
      {"1.5h", 5400'000'000'000, true},
      {"-2ms", -2'000'000, true},
      {"+3us", 3000, true},
      {"3\xc2\xb5s", 3000, true},
      {"100ns", 100, true},
      {".5s", 500'000'000, true},
      {"1h1m1s1ms1us1ns", 3661'001'001'001, true},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max(), true},
      {"2562047h47m16.854775808s", 0, false},
      {"", 0, false},
      {"5", 0, false},
      {"s", 0, false},
      {"5x", 0, false},
      {"1.s", 1'000'000'000, true},
      {"-", 0, false},
      {"1 s", 0, false},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    EXPECT_EQ(r.error.ok(), c.ok) << c.text;
    // Every rejected duration leaves 0.
    EXPECT_EQ(r.value.count(), c.ns) << c.text;
  }
  // Duration errors quote the text and name what went wrong, unlike the shared number errors.
  EXPECT_EQ(ParseDuration("5x").error.message(), "time: unknown unit in duration \"5x\"");
}

// Zero units between nonzero ones are written, as in 1h0m0s, and a negative value carries one
// leading sign.
TEST(ConfigKinds, DurationTextForm) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {5'000'000'000, "5s"},
      {90'000'000'000, "1m30s"},
      {3600'000'000'000, "1h0m0s"},
      {1'500'000, "1.5ms"},
      {2000, "2\xc2\xb5s"},
      {100, "100ns"},
      {-90'500'000'000, "-1m30.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.text;
}

// Set stores what the kind leaves even on failure: malformed text gives 0, overflow the limit of
// the variable's width, and a bad duration 0 with its message replaced by "parse error".
TEST(ConfigKinds, HoldersLeaveWhatTheKindLeaves) {
  int64_t i = 5;
  auto iv = MakeValue(&i);
  EXPECT_EQ(iv->Set("abc").message(), "parse error");
  EXPECT_EQ(i, 0);
  EXPECT_EQ(iv->Set("99999999999999999999").message(), "value out of range");
  EXPECT_EQ(i, std::numeric_limits<int64_t>::max());

  bool b = true;
  auto bv = MakeValue(&b);
  EXPECT_FALSE(bv->Set("maybe").ok());
  EXPECT_FALSE(b);
  EXPECT_TRUE(bv->IsBoolFlag());

  nanoseconds d(7);
  auto dv = MakeValue(&d);
  EXPECT_EQ(dv->Set("7 parsecs").message(), "parse error");
  EXPECT_EQ(d.count(), 0);

  uint32_t u = 0;
  auto uv = MakeValue(&u);
  EXPECT_EQ(uv->Set("4294967296").message(), "value out of range");
  EXPECT_EQ(u, 4294967295u);

  // An enum with an int underlying type reads and writes as its integer, even for values it does
  // not name.
  enum class Level : int { kLow = 1 };
  Level l = Level::kLow;
  auto lv = MakeValue(&l);
  ASSERT_NE(lv, nullptr);
  EXPECT_TRUE(lv->Set("6").ok());
  EXPECT_EQ(static_cast<int>(l), 6);
  EXPECT_EQ(lv->String(), "6");

  struct Unsupported {
  } x;
  // A type with no kind gets no holder, and MakeValue returns null.
  EXPECT_EQ(MakeValue(&x), nullptr);
}

// SetOrKeep: a rejected text leaves every kind's variable untouched, an
// accepted one sets it as Set does.
TEST(ConfigKinds, SetOrKeepLeavesTheVariableOnRejection) {
  int64_t i = 5;
  EXPECT_EQ(MakeValue(&i)->SetOrKeep("abc").message(), "parse error");
  EXPECT_EQ(MakeValue(&i)->SetOrKeep("99999999999999999999").message(), "value out of range");
  EXPECT_EQ(i, 5);
  EXPECT_TRUE(MakeValue(&i)->SetOrKeep("0x10").ok());
  EXPECT_EQ(i, 16);

  uint32_t u = 3;
  EXPECT_FALSE(MakeValue(&u)->SetOrKeep("4294967296").ok());
  EXPECT_EQ(u, 3u);
  bool b = true;
  EXPECT_FALSE(MakeValue(&b)->SetOrKeep("maybe").ok());
  EXPECT_TRUE(b);
  double f = 2.5;
  EXPECT_FALSE(MakeValue(&f)->SetOrKeep("1e999").ok());
  EXPECT_EQ(f, 2.5);
  nanoseconds d(7);
  EXPECT_FALSE(MakeValue(&d)->SetOrKeep("7 parsecs").ok());
  EXPECT_EQ(d.count(), 7);
  enum class Level : int8_t { kLow = 1 };
  Level l = Level::kLow;
  // 300 does not fit the int8_t underlying type, so the text is rejected and kLow is kept.
  EXPECT_FALSE(MakeValue(&l)->SetOrKeep("300").ok());
  EXPECT_EQ(l, Level::kLow);
  StringSlice s{"a", "b"};
  // A list with only empty items is rejected as "empty list", and the old items stay.
  EXPECT_EQ(MakeValue(&s)->SetOrKeep(",,").message(), "empty list");
  EXPECT_EQ(s.Items(), (std::vector<std::string>{"a", "b"}));
}

// Set splits on commas, drops empty items and keeps spaces. An empty result is an error that also
// clears the old items, as the "" and ",," rows show.
TEST(ConfigStringSlice, SetAndString) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
    const char* error;
  } cases[] = {
      {"a,b", {"a", "b"}, ""},
      {"a,,b,", {"a", "b"}, ""},
      {" a , b", {" a ", " b"}, ""},
      {"", {}, "empty list"},
      {",,", {}, "empty list"},
  };
  for (const auto& c : cases) {
    StringSlice s{"old"};
    auto err = s.Set(c.text);
    EXPECT_EQ(s.Items(), c.items) << c.text;
    EXPECT_EQ(std::string(err.message()), c.error) << c.text;
  }
  // String joins the items with commas and no spaces.
  EXPECT_EQ((StringSlice{"temp_", "tmp_", "i_tmp_"}).String(), "temp_,tmp_,i_tmp_");
}

// A map ties each name to the number Int returns. A rejected name reports "value not allowed" and
// keeps the previous choice.
TEST(ConfigStringChoose, ChoosesOnlyKnownNames) {
  auto c = NewStringChooseMap("false", {{"false", 0}, {"always", 0x20}, {"on-truncate", 0x40}});
  EXPECT_EQ(c.String(), "false");
  EXPECT_TRUE(c.Set("on-truncate").ok());
  EXPECT_EQ(c.Int(), 0x40u);
  EXPECT_TRUE(c.Is("on-truncate"));
  EXPECT_EQ(c.Set("sometimes").message(), "value not allowed");
  EXPECT_EQ(c.String(), "on-truncate");

  auto plain = NewStringChoose("auto", {"false", "true"});
  // Without a map, the default counts among the names, giving three, and Int stays 0 after
  // choosing true.
  EXPECT_EQ(plain.Names().size(), 3u);
  EXPECT_TRUE(plain.Set("true").ok());
  EXPECT_EQ(plain.Int(), 0u);

  // A default missing from the map throws process::Fault when the chooser is made; FAIL runs only
  // if nothing is thrown.
  try {
    NewStringChooseMap("missing", {{"false", 0}});
    FAIL() << "no fault";
  } catch (const process::Fault& f) {
    EXPECT_STREQ(f.what(), "Invalid StringChoose map default option [missing]");
  }
}

}  // namespace
}  // namespace zq::config

/*
 * Tests familyStats and addSpecimens mostly through table cases. Each case fills a fresh record
 * and writes it with prefix "p", a dbType switch and a multiplier. The points are then compared by
 * name, and a second write checks that the record came back empty. The other tests trace wrapping
 * time sums, what reset keeps, error-code order and that a new record holds no buffers.
 */
#include "agents/dbagent/family_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>

namespace zq::agents::dbagent {
namespace {

using core::telemetry::Sample;
using Points = std::map<std::string, double>;

// Flattens a sample to name and value, checking on the way that each key matches its point's name
// and that every point is a count.
Points Written(const Sample& s) {
  Points out;
  for (const auto& [key, p] : s.Points) {
    EXPECT_EQ(key, p.Name);
    EXPECT_EQ(p.Type, core::telemetry::kCount) << key;
    out[p.Name] = p.Value;
  }
  return out;
}

TEST(FamilyStatsTest, AddSpecimensWritesThePointsOfTheRecord) {
  struct Case {
    const char* name;
    std::function<void(familyStats&)> fill;
    bool dbType;
    uint64_t m;
    Points want;
  };
  const Case cases[] = {
      {"empty_record_writes_nothing", [](familyStats&) {}, true, 1, {}},
      {"uncounted_errors_only",
       [](familyStats& s) {
         // With Count at zero only error points appear: three errors in all, 1062 twice.
         s.AddError("1062");
         s.AddError("1062");
         s.AddError("1146");
       },
       false, 1,
       {{"p.errors.tput", 3}, {"p.errors.1062.tput", 2}, {"p.errors.1146.tput", 1}}},
      {"uncounted_errors_with_db_type",
       [](familyStats& s) { s.AddError("1062"); }, true, 1,
       {{"p.errors.tput", 1}, {"p.errors.mysql.tput", 1}, {"p.errors.1062.tput", 1},
        {"p.errors.mysql.1062.tput", 1}}},
      {"counted_without_latency_sample_has_no_p99",
       [](familyStats& s) {
         s.Count = 1;
         // No latency was inserted, so the stream gives 0 and no p99 point is written; 999 ns is 0
         // µs but is still written because Count is not zero.
         s.Duration += 999;
       },
       false, 1, {{"p.tput", 1}, {"p.time_us", 0}}},
      {"multiplier_scales_counts_and_times",
       [](familyStats& s) {
         for (int i = 0; i < 3; ++i) {
           s.Count += 1;
           // Three events of 250 ns with multiplier 4 give tput 12 and time 750 × 4 = 3000 ns,
           // which is 3 µs.
           s.Duration += 250;
         }
       },
       false, 4, {{"p.tput", 12}, {"p.time_us", 3}}},
      {"lock_time_only_when_not_zero",
       [](familyStats& s) {
         s.Count = 2;
         s.Duration += 5'000;
         // The 1999 ns lock time truncates to 1 µs, and 5000 ns gives 5.
         s.LockTime += 1'999;
       },
       false, 1, {{"p.tput", 2}, {"p.time_us", 5}, {"p.lock_time_us", 1}}},
      {"negative_times_truncate_toward_zero",
       [](familyStats& s) {
         s.Count = 1;
         // -1999 ns divided by 1000 truncates toward zero to -1.
         s.Duration += -1'999;
       },
       false, 1, {{"p.tput", 1}, {"p.time_us", -1}}},
      {"p99_not_multiplied",
       [](familyStats& s) {
         s.Count = 3;
         s.Duration += 6'000;
         // The expected p99 is 2 µs, not doubled, while tput and time are doubled by multiplier 2.
         for (double v : {1'000.0, 3'000.0, 2'000.0}) s.Quantiles.Insert(v);
       },
       false, 2, {{"p.tput", 6}, {"p.time_us", 12}, {"p.p99_latency_us", 2}}},
      {"every_sum_when_not_zero",
       [](familyStats& s) {
         s.Warnings = 1;
         s.AffectedRows = 2;
         s.ExaminedRows = 3;
         s.SentRows = 4;
         s.RequestLen = 5;
         s.NoIndexFlag = 6;
         s.NoGoodIndexFlag = 7;
         // Each non-zero sum is multiplied by 10; with Count and TotalErrors at zero, no tput,
         // time or error points appear even with dbType.
         s.SlowFlag = 8;
       },
       true, 10,
       {{"p.warnings.tput", 10}, {"p.affected_rows.tput", 20}, {"p.rows_examined.tput", 30},
        {"p.rows_sent.tput", 40}, {"p.sql_bytes", 50}, {"p.no_index.tput", 60}, {"p.no_good_index.tput", 70},
        {"p.slow.tput", 80}}},
      // The per-code products are taken in 32 bits, as the count is.
      {"error_code_count_wraps_in_32_bits",
       [](familyStats& s) {
         s.AddError("1213");
         // The count is set to the largest 32-bit value, so doubling it wraps to 4294967294, while
         // TotalErrors 1 gives 2.
         s.Errors[0].count = 0xFFFFFFFFu;
       },
       false, 2, {{"p.errors.tput", 2}, {"p.errors.1213.tput", 4294967294.0}}},
      {"count_product_wraps_in_64_bits",
       [](familyStats& s) { s.Count = uint64_t{1} << 63; }, false, 2, {{"p.tput", 0}, {"p.time_us", 0}}},
  };
  for (const auto& c : cases) {
    familyStats s;
    c.fill(s);
    Sample sample;
    addSpecimens("p", c.dbType, s, sample, c.m);
    EXPECT_EQ(Written(sample), c.want) << c.name;
    // The record is clear afterwards: a second write adds nothing.
    Sample again;
    addSpecimens("p", c.dbType, s, again, c.m);
    EXPECT_TRUE(again.Points.empty()) << c.name;
  }
}

// Time sums wrap instead of overflowing (the sanitizer build traps signed
// overflow, so this test also proves there is none).
TEST(FamilyStatsTest, TimeSumsWrap) {
  familyStats s;
  s.Count = 1;
  s.Duration += std::numeric_limits<int64_t>::max();
  // INT64_MAX + 2000 wraps to INT64_MIN + 1999.
  s.Duration += 2'000;
  EXPECT_EQ(static_cast<int64_t>(s.Duration), std::numeric_limits<int64_t>::min() + 1'999);
  s.LockTime += std::numeric_limits<int64_t>::min();
  // INT64_MIN - 1 wraps to INT64_MAX.
  s.LockTime += -1;
  EXPECT_EQ(static_cast<int64_t>(s.LockTime), std::numeric_limits<int64_t>::max());
  // 4 × (2^63 - 1) is 2^65 - 4, which modulo 2^64 is -4.
  EXPECT_EQ(WrappingSum(std::numeric_limits<int64_t>::max()).Times(4), -4);

  Sample sample;
  addSpecimens("p", false, s, sample, 8);
  Points got = Written(sample);
  // (INT64_MIN + 1999) * 8 wraps to 15992; INT64_MAX * 8 wraps to -8.
  EXPECT_EQ(got["p.time_us"], 15);
  // -8 ns divided by 1000 truncates to 0; the point is still written because LockTime is not zero.
  EXPECT_EQ(got["p.lock_time_us"], 0);
  EXPECT_EQ(got.count("p.lock_time_us"), 1u);
}

TEST(FamilyStatsTest, ResetClearsEverythingButKeepsStorageAndEpsilon) {
  familyStats s;
  // A non-default error bound, so the last check can see that reset keeps it.
  s.Quantiles.SetEpsilon(kTotalsEpsilon);
  s.Count = 9;
  s.Duration += 9;
  s.LockTime += 9;
  s.Warnings = s.AffectedRows = s.ExaminedRows = s.SentRows = 9;
  s.NoIndexFlag = s.NoGoodIndexFlag = s.SlowFlag = s.TotalErrors = s.RequestLen = 9;
  s.AddError("1");
  s.AddError("2");
  for (int i = 0; i < 600; ++i) s.Quantiles.Insert(i);
  const auto errorsCapacity = s.Errors.capacity();
  s.reset();
  EXPECT_EQ(s.Count, 0u);
  EXPECT_EQ(static_cast<int64_t>(s.Duration), 0);
  EXPECT_EQ(static_cast<int64_t>(s.LockTime), 0);
  for (uint64_t v : {s.Warnings, s.AffectedRows, s.ExaminedRows, s.SentRows, s.NoIndexFlag, s.NoGoodIndexFlag,
                     s.SlowFlag, s.TotalErrors, s.RequestLen}) {
    EXPECT_EQ(v, 0u);
  }
  EXPECT_TRUE(s.Errors.empty());
  EXPECT_EQ(s.Errors.capacity(), errorsCapacity);
  EXPECT_EQ(s.Quantiles.Query(0.99), 0);
  EXPECT_EQ(s.Quantiles.MergedCount(), 0);
  EXPECT_EQ(s.Quantiles.Epsilon(), kTotalsEpsilon);
}

TEST(FamilyStatsTest, ErrorCodesKeepOrderOfFirstAppearance) {
  familyStats s;
  s.AddError("b");
  s.AddError("a");
  // An empty code is neither listed nor counted, so TotalErrors ends at 3.
  s.AddError("");
  s.AddError("b");
  ASSERT_EQ(s.Errors.size(), 2u);
  EXPECT_EQ(s.Errors[0].code, "b");
  EXPECT_EQ(s.Errors[0].count, 2u);
  EXPECT_EQ(s.Errors[1].code, "a");
  EXPECT_EQ(s.TotalErrors, 3u);
}

TEST(FamilyStatsTest, NewRecordHoldsNoQuantileBuffer) {
  familyStats s;
  // The stream's buffer and the error list's storage appear only on first use.
  EXPECT_EQ(s.Quantiles.HeapBytes(), 0u);
  EXPECT_EQ(s.Errors.capacity(), 0u);
}

}  // namespace
}  // namespace zq::agents::dbagent

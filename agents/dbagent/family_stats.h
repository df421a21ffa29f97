// familyStats: the statistics of one query family or one dimension
// (database, user, caller, verb, tag, totals) between two flushes, and
// addSpecimens, which writes them as metric points and clears them.
//
// Owned and used by the query metrics task only; nothing here is
// thread-safe.
//
// Arithmetic: the unsigned counters wrap (they are running totals between
// flushes); the signed time sums wrap too (WrappingSum), so no input makes
// the sums or their products with the subsampling multiplier undefined.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/dbagent/wrapping_sum.h"
#include "core/telemetry/sample.h"
#include "quantile/stream.h"

namespace zq::agents::dbagent {

// The database-type name under which the error points are written a second
// time for the family and totals records.
inline constexpr std::string_view kDatabaseTypeName = "mysql";

// The quantile every record estimates.
inline constexpr double kLatencyQuantile = 0.99;
// The error bound of the all-queries totals record's stream.
inline constexpr double kTotalsEpsilon = 0.001;

struct errorStat {
  std::string code;  // the error text scrubbed into one metric-name component
  uint32_t count = 0;
};

struct familyStats {
  familyStats() : Quantiles(quantile::Stream::NewTargeted({kLatencyQuantile})) {}

  uint64_t Count = 0;  // counted events
  WrappingSum Duration;  // nanoseconds
  WrappingSum LockTime;  // nanoseconds
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t SentRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  uint64_t RequestLen = 0;  // bytes of query text, with send-sql-bytes
  std::vector<errorStat> Errors;  // in order of first appearance
  quantile::Stream Quantiles;  // latencies in nanoseconds; buffer made on first insert

  // One event with a non-empty error code: TotalErrors + 1 and the code's
  // count + 1 (a new code is appended). An empty code adds nothing.
  void AddError(std::string_view code);

  // Clears every counter, the error list (keeping its storage) and the
  // stream (keeping its error bound).
  void reset();
};

// Writes the points of `stats` under `prefix` into `sample` and clears
// `stats`. Every point has type 'c'. `multiplier` is the subsampling
// multiplier (1 without subsampling); counts and times are multiplied by
// it, the p99 is not. With `dbType` the error points are written a second
// time under ".errors.mysql".
void addSpecimens(std::string_view prefix, bool dbType, familyStats& stats, core::telemetry::Sample& sample,
                  uint64_t multiplier);

}  // namespace zq::agents::dbagent

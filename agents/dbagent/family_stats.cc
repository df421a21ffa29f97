/*
 * Keeps one record's counters and writes them out. AddError tallies error codes in a short list,
 * and reset zeroes everything. addSpecimens turns a filled record into count points under a
 * prefix, building each name in one reused buffer, and then resets the record, so each flush
 * starts the next interval from zero.
 */
#include "agents/dbagent/family_stats.h"

namespace zq::agents::dbagent {

void familyStats::AddError(std::string_view code) {
  if (code.empty()) return;
  TotalErrors += 1;
  // A linear scan over the distinct codes seen since the last reset keeps them in order of first
  // appearance.
  for (auto& e : Errors) {
    if (e.code == code) {
      e.count += 1;
      return;
    }
  }
  Errors.push_back(errorStat{std::string(code), 1});
}

void familyStats::reset() {
  Count = 0;
  Duration = 0;
  LockTime = 0;
  Warnings = 0;
  AffectedRows = 0;
  ExaminedRows = 0;
  SentRows = 0;
  NoIndexFlag = 0;
  NoGoodIndexFlag = 0;
  SlowFlag = 0;
  TotalErrors = 0;
  RequestLen = 0;
  Errors.clear();
  Quantiles.Clear();
}

namespace {

// Builds "prefix" + suffix in one reused buffer.
class Names {
 public:
  explicit Names(std::string_view prefix) : prefix_len_(prefix.size()) {
    buf_.reserve(prefix.size() + 48);
    buf_.assign(prefix);
  }
  const std::string& With(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    // Cutting back to the prefix length drops the previous suffix without freeing, so a long
    // enough buffer is never reallocated; each call overwrites the string the last call returned.
    buf_.resize(prefix_len_);
    buf_.append(a).append(b).append(c);
    return buf_;
  }

 private:
  size_t prefix_len_;
  std::string buf_;
};

}  // namespace

void addSpecimens(std::string_view prefix, bool dbType, familyStats& s, core::telemetry::Sample& sample,
                  uint64_t m) {
  using core::telemetry::AddPoint;
  using core::telemetry::kCount;
  // An empty type name turns the second set of error points off.
  const bool withDbType = dbType && !kDatabaseTypeName.empty();
  Names name(prefix);
  auto put = [&](const std::string& n, double v) { AddPoint(sample, n, v, kCount); };
  auto putIfAny = [&](std::string_view suffix, uint64_t v) {
    if (v != 0) put(name.With(suffix), static_cast<double>(v * m));
  };

  if (s.Count != 0) {
    put(name.With(".tput"), static_cast<double>(s.Count * m));
    // Times multiplies the nanosecond sum with wrapping; dividing by 1000 truncates toward zero,
    // so 1999 ns gives 1 µs.
    if (s.LockTime != 0) put(name.With(".lock_time_us"), static_cast<double>(s.LockTime.Times(m) / 1000));
    put(name.With(".time_us"), static_cast<double>(s.Duration.Times(m) / 1000));
    double p99 = s.Quantiles.Query(kLatencyQuantile);
    // A p99 of 0, as from a stream with nothing inserted, writes no point.
    if (p99 != 0) put(name.With(".p99_latency_us"), p99 / 1000);
  }
  putIfAny(".warnings.tput", s.Warnings);
  putIfAny(".affected_rows.tput", s.AffectedRows);
  putIfAny(".rows_examined.tput", s.ExaminedRows);
  putIfAny(".rows_sent.tput", s.SentRows);
  putIfAny(".sql_bytes", s.RequestLen);
  putIfAny(".no_index.tput", s.NoIndexFlag);
  putIfAny(".no_good_index.tput", s.NoGoodIndexFlag);
  putIfAny(".slow.tput", s.SlowFlag);
  putIfAny(".errors.tput", s.TotalErrors);
  if (withDbType && s.TotalErrors != 0) {
    put(name.With(".errors.", kDatabaseTypeName, ".tput"), static_cast<double>(s.TotalErrors * m));
  }
  const auto m32 = static_cast<uint32_t>(m);
  for (const auto& e : s.Errors) {
    // The per-code product is taken in 32 bits: a count of 0xFFFFFFFF times 2 gives 4294967294.
    const double v = static_cast<uint32_t>(e.count * m32);
    put(name.With(".errors.", e.code, ".tput"), v);
    if (withDbType) {
      std::string dbCode;
      dbCode.reserve(kDatabaseTypeName.size() + 1 + e.code.size());
      dbCode.append(kDatabaseTypeName).append(".").append(e.code);
      put(name.With(".errors.", dbCode, ".tput"), v);
    }
  }
  s.reset();
}

}  // namespace zq::agents::dbagent

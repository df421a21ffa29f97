// Digester throughput on one core: a sysbench-like OLTP corpus (50 to 300
// byte statements, no tags) and the same corpus with two or three query
// comment tags per statement. Each iteration restores the statement into a
// reused buffer (the digest works in place) and digests it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/mysql/custom_digest.h"
#include "core/digest/settings.h"

namespace digest = zq::core::digest;

namespace {

std::string randomDigits(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + rng() % 10));
  return s;
}

std::string cValue(std::mt19937& rng) {
  std::string s;
  for (int i = 0; i < 10; ++i) {
    if (i) s += '-';
    s += randomDigits(rng, 11);
  }
  return s;
}

std::vector<std::string> oltpCorpus() {
  std::mt19937 rng(42);
  std::vector<std::string> out;
  for (int i = 0; i < 2000; ++i) {
    const int t = 1 + static_cast<int>(rng() % 16);
    const int id = static_cast<int>(rng() % 1000000);
    const std::string tbl = "sbtest" + std::to_string(t);
    switch (rng() % 9) {
      case 0:
        out.push_back("SELECT c FROM " + tbl + " WHERE id=" + std::to_string(id));
        break;
      case 1:
        out.push_back("SELECT c FROM " + tbl + " WHERE id BETWEEN " + std::to_string(id) + " AND " +
                      std::to_string(id + 99));
        break;
      case 2:
        out.push_back("SELECT SUM(k) FROM " + tbl + " WHERE id BETWEEN " + std::to_string(id) + " AND " +
                      std::to_string(id + 99));
        break;
      case 3:
        out.push_back("SELECT c FROM " + tbl + " WHERE id BETWEEN " + std::to_string(id) + " AND " +
                      std::to_string(id + 99) + " ORDER BY c");
        break;
      case 4:
        out.push_back("SELECT DISTINCT c FROM " + tbl + " WHERE id BETWEEN " + std::to_string(id) + " AND " +
                      std::to_string(id + 99) + " ORDER BY c");
        break;
      case 5:
        out.push_back("UPDATE " + tbl + " SET k=k+1 WHERE id=" + std::to_string(id));
        break;
      case 6:
        out.push_back("UPDATE " + tbl + " SET c='" + cValue(rng) + "' WHERE id=" + std::to_string(id));
        break;
      case 7:
        out.push_back("DELETE FROM " + tbl + " WHERE id=" + std::to_string(id));
        break;
      default:
        out.push_back("INSERT INTO " + tbl + " (id, k, c, pad) VALUES (" + std::to_string(id) + ", " +
                      std::to_string(rng() % 1000000) + ", '" + cValue(rng) + "', '" + cValue(rng).substr(0, 59) +
                      "')");
        break;
    }
  }
  return out;
}

std::vector<std::string> taggedCorpus() {
  std::mt19937 rng(7);
  static const char* apps[] = {"web", "batch", "api", "cron"};
  static const char* routes[] = {"/orders/list", "/users/show", "Checkout-Page", "report.daily"};
  std::vector<std::string> out;
  for (auto& q : oltpCorpus()) {
    std::string c = "/* app=" + std::string(apps[rng() % 4]) + " route=" + routes[rng() % 4];
    if (rng() % 2) c += " request_id=" + randomDigits(rng, 8);
    c += " */ ";
    out.push_back(c + q);
  }
  return out;
}

void run(benchmark::State& state, const std::vector<std::string>& corpus, uint32_t flags) {
  digest::Settings settings;
  settings.SetMaxDigestLength(65000);
  settings.SetPfxCollapse({"tmp_"});
  size_t maxLen = 0, total = 0;
  for (const auto& q : corpus) {
    maxLen = std::max(maxLen, q.size());
    total += q.size();
  }
  std::string buf(maxLen, ' ');
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& q = corpus[i];
    if (++i == corpus.size()) i = 0;
    std::memcpy(buf.data(), q.data(), q.size());
    auto r = digest::mysql::CustomDigest(settings, std::span<char>(buf.data(), q.size()), digest::SqlDigestFlags(flags));
    benchmark::DoNotOptimize(r.digest.data());
    bytes += static_cast<int64_t>(q.size());
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
  state.counters["avg_len"] = static_cast<double>(total) / static_cast<double>(corpus.size());
}

void BM_DigestOltp(benchmark::State& state) {
  static const auto corpus = oltpCorpus();
  run(state, corpus, 0);
}
BENCHMARK(BM_DigestOltp);

// Every clause rule switched on: the part of the work the stripping adds.
void BM_DigestOltpStripping(benchmark::State& state) {
  static const auto corpus = oltpCorpus();
  run(state, corpus, 0x20 | 0x80 | 0x200 | 0x100000 | 0x400000);
}
BENCHMARK(BM_DigestOltpStripping);

void BM_DigestTagged(benchmark::State& state) {
  static const auto corpus = taggedCorpus();
  run(state, corpus, 0);
}
BENCHMARK(BM_DigestTagged);

// One 60 KB text at a time, of the shapes that once made the digester
// rescan what it had read: 30000 nested parentheses, and a protect
// pattern that could read on from every word to the end of the text.
void runOne(benchmark::State& state, const digest::Settings& settings, const std::string& q) {
  std::string buf(q.size(), ' ');
  for (auto _ : state) {
    std::memcpy(buf.data(), q.data(), q.size());
    auto r = digest::mysql::CustomDigest(settings, std::span<char>(buf.data(), q.size()), digest::SqlDigestFlags());
    benchmark::DoNotOptimize(r.digest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(q.size()));
}

void BM_DigestDeepNesting(benchmark::State& state) {
  digest::Settings settings;
  settings.SetMaxDigestLength(65000);
  const std::string q = std::string(30000, '(') + "1" + std::string(30000, ')');
  runOne(state, settings, q);
}
BENCHMARK(BM_DigestDeepNesting);

std::string repeated(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// A name of letters only (digits would digest to "?" and make the groups
// equal).
std::string letters(size_t i) {
  std::string s;
  do {
    s += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i != 0);
  return s;
}

// Nesting mixed with groups, about 60 KB each: a group before deep
// nesting, groups inside each level, calls holding groups, a run of
// distinct sibling groups, and such a run written twice.
void BM_DigestMixedNesting(benchmark::State& state) {
  digest::Settings settings;
  settings.SetMaxDigestLength(65000);
  std::string q;
  switch (state.range(0)) {
    case 0:
      state.SetLabel("group_before_nesting");
      q = "select (a) + " + std::string(30000, '(') + "b" + std::string(30000, ')');
      break;
    case 1:
      state.SetLabel("groups_inside");
      q = "select " + repeated("(a) + (", 7000) + "b" + std::string(7000, ')');
      break;
    case 2:
      state.SetLabel("calls_inside");
      q = "select " + repeated("f(a, (b), ", 5500) + "c" + std::string(5500, ')');
      break;
    case 3:
      state.SetLabel("distinct_siblings");
      q = "select (a)";
      for (size_t i = 1; q.size() < 60000; ++i) q += ",(" + letters(i) + ")";
      break;
    default: {
      // The same run of distinct groups twice, other text between.
      state.SetLabel("distinct_run_written_again");
      std::string run;
      for (size_t i = 1; run.size() < 30000; ++i) run += ",(" + letters(i) + ")";
      q = "select (z)" + run + " + (y)" + run;
      break;
    }
  }
  runOne(state, settings, q);
}
BENCHMARK(BM_DigestMixedNesting)->DenseRange(0, 4);

void BM_DigestProtectPattern(benchmark::State& state) {
  digest::Settings settings;
  settings.SetMaxDigestLength(65000);
  (void)settings.SetPreserveLiteralRegexp(".*x");
  std::string q = "select ";
  while (q.size() < 60000) q += "Col_1, tbl_ab12, ";
  q += "c from t";
  runOne(state, settings, q);
}
BENCHMARK(BM_DigestProtectPattern);

}  // namespace

BENCHMARK_MAIN();

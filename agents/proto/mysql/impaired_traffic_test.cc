// The decoder on real MariaDB conversations over a lossy path
// (tests/fixtures/mysql-impaired, recorded by tests/mariadb/capture.py
// through the impairment relay of tests/impair and captured on the server's
// side): segments lost and sent again, duplicated, reordered and late must
// neither lose nor repeat a statement. Each capture must decode into
// exactly the entries the server's general log lists, connection by
// connection: none missing, none twice, no text the client did not send.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agents/proto/mysql/testing/captures.h"
#include "agents/proto/mysql/testing/general_log.h"
#include "agents/proto/mysql/testing/replay.h"

namespace zq::agents::proto::mysql {
namespace {

using testing::LogEntry;
using testing::Sessions;

// The committed captures, or fresh ones (the huge_ ones among them)
// recorded into ZQ_MYSQL_CAPTURES.
const std::string kDir = testing::CaptureDir("tests/fixtures/mysql-impaired/");

struct Case {
  const char* name;
  int64_t streamLimit;  // segments per message held by the reassembly
};
void PrintTo(const Case& c, std::ostream* o) { *o << c.name << " at limit " << c.streamLimit; }

// A statement that may not fit in the segments the reassembly holds (even
// at TCP's smallest segment size) may come out cut and flagged truncated,
// or without text and with the reason: the limit bounds memory, never what
// is counted.
bool MayBeCut(const LogEntry& want, int64_t streamLimit) {
  return streamLimit > 0 && want.text.size() > size_t(streamLimit) * 536;
}

bool Matches(const LogEntry& want, const Cycle& got, int64_t streamLimit) {
  const LogEntry g = testing::AsLogEntry(got);
  if (g.kind != want.kind) return false;
  if (g.text == want.text) return true;
  if (!MayBeCut(want, streamLimit) || want.text.compare(0, g.text.size(), g.text) != 0) return false;
  return g.text.empty() ? !got.textEmptyReason.empty() : got.truncated;
}

// Texts of megabytes are shown by their start and length.
std::string Brief(const LogEntry& e) {
  std::string t = e.text.size() > 100 ? e.text.substr(0, 100) + "... (" + std::to_string(e.text.size()) + " bytes)"
                                       : e.text;
  return e.kind + " [" + t + "]";
}

// The entries around the first difference of a connection, or "" when the
// decoded cycles are exactly the logged entries.
std::string FirstDifference(const std::vector<LogEntry>& want, const std::vector<const Cycle*>& got,
                            int64_t streamLimit) {
  size_t i = 0;
  while (i < want.size() && i < got.size() && Matches(want[i], *got[i], streamLimit)) ++i;
  if (i == want.size() && i == got.size()) return "";
  std::string out = "first difference at entry " + std::to_string(i) + " of " + std::to_string(want.size()) +
                    " logged, " + std::to_string(got.size()) + " decoded";
  for (size_t j = i > 2 ? i - 2 : 0; j < i + 3; ++j) {
    out += "\n  #" + std::to_string(j) + "  log: " + (j < want.size() ? Brief(want[j]) : "-");
    out += "\n       got: " + (j < got.size() ? Brief(testing::AsLogEntry(*got[j])) : "-");
  }
  return out;
}

class ImpairedCaptureTest : public ::testing::TestWithParam<Case> {};

TEST_P(ImpairedCaptureTest, GivesExactlyTheLoggedEntries) {
  const Case& c = GetParam();
  const std::string base = kDir + c.name;
  ZQ_NEED_CAPTURE(kDir, c.name);
  const Sessions want = testing::AsDecoded(testing::ReadGeneralLog(base + ".general.log"));
  ASSERT_FALSE(want.empty()) << c.name;
  testing::ReplayOptions opts;
  opts.streamLimit = c.streamLimit;
  std::string err;
  const testing::ReplayResult r = testing::ReplayCapture(base + ".pcap", opts, &err);
  ASSERT_EQ(err, "");

  std::map<uint32_t, std::vector<const Cycle*>> got;
  for (const auto& cycle : r.cycles) {
    if (!testing::AsLogEntry(cycle).kind.empty()) got[cycle.connectionId].push_back(&cycle);
  }
  // The totals a user sees first: statements, executes, closes and quits.
  std::map<std::string, int> wantKinds, gotKinds;
  for (const auto& [id, entries] : want) {
    for (const auto& e : entries) ++wantKinds[e.kind];
  }
  for (const auto& [id, cycles] : got) {
    for (const Cycle* cycle : cycles) ++gotKinds[testing::AsLogEntry(*cycle).kind];
  }
  EXPECT_EQ(gotKinds, wantKinds) << c.name;

  for (const auto& [id, entries] : want) {
    const std::string difference = FirstDifference(entries, got[id], c.streamLimit);
    EXPECT_TRUE(difference.empty()) << c.name << " connection " << id << ": " << difference;
  }
  for (const auto& [id, cycles] : got) {
    EXPECT_TRUE(want.count(id)) << c.name << ": " << cycles.size() << " cycles of connection " << id
                                << ", which the log does not have; the first: " << Brief(testing::AsLogEntry(*cycles[0]));
  }
  for (const auto& cycle : r.cycles) {
    EXPECT_GT(cycle.duration.count(), 0) << c.name << " " << Brief(testing::AsLogEntry(cycle));
  }
}

std::vector<Case> Cases() {
  std::vector<Case> cases = {Case{"impaired_sysbench_ps", 400}, Case{"impaired_sysbench_text", 400},
                             Case{"impaired_clients", 400}, Case{"impaired_long", 400}, Case{"impaired_closing", 400},
                             // The 30 KB statements and the 84 KB result over the limit.
                             Case{"impaired_long", 10}};
  // Recorded at test time only (too large to commit): statements of 1 to 5
  // MB and results of 3 and 5 MB, at an MTU of 1500 far over the default
  // limit; longer sysbench runs.
  for (const Case& c : testing::FreshOnly<Case>({Case{"huge_impaired", 400}, Case{"huge_impaired_sysbench", 400}})) {
    cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Captures, ImpairedCaptureTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.name) + "_limit" + std::to_string(i.param.streamLimit);
                         });

}  // namespace
}  // namespace zq::agents::proto::mysql

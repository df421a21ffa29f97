// The replay tool's consumer cost per event: one query event written as a
// JSON line, as the sysbench capture's events look (short identity texts,
// a digest of a few dozen bytes), without and with a statement text, and
// with a text that needs escapes and carries UTF-8.
#include <benchmark/benchmark.h>

#include <string>

#include "agents/proto/mysql/sink/query_event.h"
#include "tools/zq-replay/event_json.h"

namespace zq::tools::replay {
namespace {

using agents::proto::mysql::QueryEvent;
using agents::proto::query::SharedText;

void fill(QueryEvent& e, std::string text) {
  e.timestamp = agents::proto::query::Time(std::chrono::nanoseconds(1797459851613702000LL));
  e.origin = SharedText("127.0.0.1:53752");
  e.connectionId = 7;
  e.user = SharedText("sbtest");
  e.database = SharedText("sbtest");
  e.action = SharedText("query");
  e.verb = "select";
  e.digest = "select c from sbtest? where id=?";
  e.query = 0xe81d0b3db4fb31bcULL;
  e.duration = std::chrono::nanoseconds(89000);
  e.TakeText(text);
}

void Line(benchmark::State& s, const std::string& text, bool withText) {
  QueryEvent e;
  fill(e, text);
  std::string line;
  size_t bytes = 0;
  for (auto _ : s) {
    line.clear();
    AppendEventJson(line, e, withText);
    bytes += line.size();
    benchmark::DoNotOptimize(line.data());
  }
  s.SetItemsProcessed(s.iterations());
  s.SetBytesProcessed(int64_t(bytes));
}

void BM_EventLineNoText(benchmark::State& s) { Line(s, "SELECT c FROM sbtest7 WHERE id=5023", false); }
void BM_EventLineText(benchmark::State& s) { Line(s, "SELECT c FROM sbtest7 WHERE id=5023", true); }
void BM_EventLineEscapedText(benchmark::State& s) {
  Line(s, "INSERT INTO t (a, b) VALUES ('caf\xc3\xa9 \"quoted\"', 'tab\there\\nline')", true);
}
BENCHMARK(BM_EventLineNoText);
BENCHMARK(BM_EventLineText);
BENCHMARK(BM_EventLineEscapedText);

}  // namespace
}  // namespace zq::tools::replay

BENCHMARK_MAIN();

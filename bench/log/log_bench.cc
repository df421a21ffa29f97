// Cost of log calls: one whose level is off (the hot-path case), one
// formatted into a writer that discards it, one written to a log file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/log.h"
#include "log/process_logger.h"

namespace zq::log {
namespace {

// Drops every line it is given; passing the data pointer to DoNotOptimize keeps the compiler from
// removing the write, so the benchmark measures the logger's path without any I/O.
class NullSink : public Sink {
 public:
  void WriteLine(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

void BM_DisabledDebugf(benchmark::State& state) {
  // Debug is below the Info level set here, so the loop measures the level check that turns each
  // Debugf call away.
  SetLevel(kInfo);
  int n = 0;
  for (auto _ : state) {
    Debugf("packet {} from {}:{} len {}", n, "10.0.0.1", 3306, 1500);
    // Changing n every iteration keeps the call's arguments from being treated as constants that
    // could be folded away.
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_DisabledDebugf);

void BM_DisabledDebugln(benchmark::State& state) {
  SetLevel(kInfo);
  int n = 0;
  std::string host = "10.0.0.1";
  for (auto _ : state) {
    Debugln("packet", n, "from", host);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_DisabledDebugln);

void BM_FormattedLineToNullSink(benchmark::State& state) {
  // Printf now goes through a logger whose sink is NullSink, so each line is formatted and handed
  // on but never stored.
  ReplaceLogger(std::make_unique<processLogger>(std::make_unique<NullSink>(), Marks{}));
  SetLevel(kInfo);
  int n = 0;
  for (auto _ : state) Printf("capture stopped on {} after {} packets", "eth0", ++n);
}
BENCHMARK(BM_FormattedLineToNullSink);

void BM_LineToLogFile(benchmark::State& state) {
  char tmpl[] = "/tmp/zq-logbench-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place and creates the directory, which is why the template is a
  // writable array rather than a string literal.
  std::string dir = mkdtemp(tmpl);
  if (!UseLogfile(dir + "/bench.log").ok()) {
    state.SkipWithError("cannot open log file");
    return;
  }
  SetLevel(kInfo);
  int n = 0;
  for (auto _ : state) Printf("capture stopped on {} after {} packets", "eth0", ++n);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LineToLogFile);

}  // namespace
}  // namespace zq::log

BENCHMARK_MAIN();

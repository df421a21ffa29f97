// zq-replay: runs the MySQL decoder over a capture file and prints one JSON
// line per query event on standard output; a summary goes to standard
// error. With --metrics the events go on through the fan task and the query
// metrics task instead, and each per-second sample (in capture time) is
// printed as one JSON line. A test and diagnostic program: the integration
// tests compare its output with the server's general log.
//
//   zq-replay [--binding=ADDR:PORT[,ADDR:PORT...]]... [--max-digest-length=N]
//             [--no-text] [--metrics [--host-id=N]] CAPTURE-FILE...
//
// Several capture files are replayed one after another, each from a fresh
// start as if it were the only one (the tests replay every capture in one
// process rather than paying a start-up per capture). Then each file's
// lines follow a line {"capture": "FILE"}, and its summary line on
// standard error starts with "FILE: ". The first file that cannot be
// replayed ends the run with status 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/query/queue.h"
#include "core/sync/task.h"
#include "tools/zq-replay/drain.h"
#include "tools/zq-replay/event_json.h"
#include "tools/zq-replay/mysql_factory.h"
#include "tools/zq-replay/file_replay.h"
#include "tools/zq-replay/metrics_replay.h"
#include "tools/zq-replay/options.h"

namespace {

using namespace zq;

int usage(const char* why) {
  std::fprintf(stderr,
               "zq-replay: %s\nusage: zq-replay [--binding=ADDR:PORT[,...]]... [--max-digest-length=N] "
               "[--no-text] [--metrics [--host-id=N]] CAPTURE-FILE...\n",
               why);
  return 2;
}

// The line that starts a capture's output when several are replayed.
void writeCaptureLine(const std::string& file) {
  std::string line = "{\"capture\": ";
  tools::replay::AppendJsonString(line, file);
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int replayMetrics(const std::string& file, const std::string& label, const std::string& binds,
                  const agents::proto::mysql::DecoderSettings& decoder, uint64_t hostId) {
  agents::dbagent::MetricsSettings settings;
  settings.hostId = hostId;
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  tools::replay::MetricsReplayStats stats;
  const auto st = tools::replay::ReplayMetrics(
      file, binds, decoder, settings,
      [&](const core::telemetry::Sample& s) {
        tools::replay::AppendSampleJson(out, s);
        out.push_back('\n');
        if (out.size() >= (1 << 16)) {
          std::fwrite(out.data(), 1, out.size(), stdout);
          out.clear();
        }
      },
      &stats);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st.ok()) {
    std::fprintf(stderr, "zq-replay: %s%s\n", label.c_str(), std::string(st.message()).c_str());
    return 1;
  }
  std::fprintf(stderr, "%spackets=%llu events=%llu samples=%llu seconds=%.3f\n", label.c_str(),
               static_cast<unsigned long long>(stats.packets), static_cast<unsigned long long>(stats.events),
               static_cast<unsigned long long>(stats.samples), secs);
  return 0;
}

int replayEvents(const std::string& file, const std::string& label, const std::string& binds,
                 const agents::proto::mysql::DecoderSettings& settings, bool withText) {
  auto queue = agents::proto::query::NewQueryEventQueue();
  uint64_t events = 0;
  // The consumer stands where the statistics fan-out stands in the agent:
  // its own task, reading the queue until it is closed and drained.
  core::sync::Task printer = core::sync::StartTask("replay-printer", [&] {
    std::string out;
    tools::replay::Drain(*queue, [&](const agents::proto::query::QueryEvent& ev) {
      tools::replay::AppendEventJson(out, ev, withText);
      out.push_back('\n');
      ++events;
      if (out.size() >= (1 << 16)) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
      }
    });
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  });

  const auto start = std::chrono::steady_clock::now();
  tools::replay::ReplayStats stats;
  const auto st = tools::replay::Replay(file, binds, settings, queue, &stats);
  queue->close();
  printer.Join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st.ok()) {
    std::fprintf(stderr, "zq-replay: %s%s\n", label.c_str(), std::string(st.message()).c_str());
    return 1;
  }
  std::fprintf(stderr, "%spackets=%llu events=%llu seconds=%.3f events_per_second=%.0f\n", label.c_str(),
               static_cast<unsigned long long>(stats.packets), static_cast<unsigned long long>(events), secs,
               secs > 0 ? events / secs : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = tools::replay::ParseReplayOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts.ok()) return usage(std::string(opts.status().message()).c_str());
  const auto settings = tools::replay::ReplayDecoderSettings(opts->maxDigestLength);
  const bool several = opts->files.size() > 1;
  for (const std::string& file : opts->files) {
    const std::string label = several ? file + ": " : "";
    if (several) writeCaptureLine(file);
    const int status = opts->metrics ? replayMetrics(file, label, opts->binds, settings, opts->hostId)
                                     : replayEvents(file, label, opts->binds, settings, opts->withText);
    if (status != 0) return status;
  }
  return 0;
}

// zq-replay: runs the MySQL decoder over a capture file and prints one JSON
// line per query event on standard output; a summary goes to standard
// error. With --metrics the events go on through the fan task and the query
// metrics task instead, and each per-second sample (in capture time) is
// printed as one JSON line. A test and diagnostic program: the integration
// tests compare its output with the server's general log.
//
//   zq-replay [--binding=ADDR:PORT[,ADDR:PORT...]]... [--max-digest-length=N]
//             [--no-text] [--metrics [--host-id=N]] CAPTURE-FILE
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

namespace {

using namespace zq;

int usage(const char* why) {
  std::fprintf(stderr,
               "zq-replay: %s\nusage: zq-replay [--binding=ADDR:PORT[,...]]... [--max-digest-length=N] "
               "[--no-text] [--metrics [--host-id=N]] CAPTURE-FILE\n",
               why);
  return 2;
}

bool takeValue(std::string_view arg, std::string_view name, std::string_view* value) {
  if (arg.substr(0, name.size()) != name) return false;
  *value = arg.substr(name.size());
  return true;
}

int replayMetrics(const std::string& file, const std::string& binds,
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
    std::fprintf(stderr, "zq-replay: %s\n", std::string(st.message()).c_str());
    return 1;
  }
  std::fprintf(stderr, "packets=%llu events=%llu samples=%llu seconds=%.3f\n",
               static_cast<unsigned long long>(stats.packets), static_cast<unsigned long long>(stats.events),
               static_cast<unsigned long long>(stats.samples), secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binds;
  std::string file;
  bool withText = true;
  int64_t maxDigestLength = 2048;
  bool metricsMode = false;
  uint64_t hostId = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    std::string_view v;
    if (takeValue(a, "--binding=", &v)) {
      if (v.empty()) return usage("empty --binding");
      if (!binds.empty()) binds += ",";
      binds += v;
    } else if (takeValue(a, "--max-digest-length=", &v)) {
      char* end = nullptr;
      const std::string s(v);
      maxDigestLength = std::strtoll(s.c_str(), &end, 10);
      if (s.empty() || *end != '\0') return usage("bad --max-digest-length");
    } else if (a == "--no-text") {
      withText = false;
    } else if (a == "--metrics") {
      metricsMode = true;
    } else if (takeValue(a, "--host-id=", &v)) {
      char* end = nullptr;
      const std::string s(v);
      hostId = std::strtoull(s.c_str(), &end, 10);
      if (s.empty() || *end != '\0' || hostId == 0) return usage("bad --host-id");
    } else if (!a.empty() && a[0] == '-') {
      return usage(("unknown option " + std::string(a)).c_str());
    } else if (file.empty()) {
      file = a;
    } else {
      return usage("more than one capture file");
    }
  }
  if (file.empty()) return usage("no capture file");
  if (binds.empty()) binds = "127.0.0.1:3306";
  const auto settings = tools::replay::ReplayDecoderSettings(maxDigestLength);
  if (metricsMode) return replayMetrics(file, binds, settings, hostId);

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
    std::fprintf(stderr, "zq-replay: %s\n", std::string(st.message()).c_str());
    return 1;
  }
  std::fprintf(stderr, "packets=%llu events=%llu seconds=%.3f events_per_second=%.0f\n",
               static_cast<unsigned long long>(stats.packets), static_cast<unsigned long long>(events), secs,
               secs > 0 ? events / secs : 0.0);
  return 0;
}

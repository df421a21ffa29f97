// zq-aggregator-listen: a stand-in for the local aggregator agent. It
// listens where the agent sends its metrics and prints every point it
// receives as one JSON line on standard output.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/zq-aggregator-listen/listener.h"

namespace {

using zq::tools::aggrlisten::DatagramFormat;
using zq::tools::aggrlisten::Listener;
using zq::tools::aggrlisten::Point;

// --help prints this to standard output and exits 0; -h is accepted as well, though it is not
// listed here.
constexpr const char* kUsage = R"(usage: zq-aggregator-listen [--unix PATH]... [--udp HOST:PORT]... [--format auto|binary|text]

Listens like the local aggregator agent and prints each metric point it
receives as one JSON line on standard output:
  {"source":"udp:127.0.0.1:8034","host":7,"ts":1700000000,"name":"...","value":12.5,"type":"g"}
("ts" only for binary frames; NaN and infinities as the strings "NaN",
"+Inf", "-Inf"; a timer's value in nanoseconds).

  --unix PATH        listen on a unix stream socket (binary frames); the
                     path must not exist, and is removed again on exit
  --udp HOST:PORT    listen for datagrams; port 0 picks a free port
  --format FORMAT    how datagrams are read: auto (default: a frame when it
                     looks like one, else text lines), binary or text
  --help             this text

Each listening address is reported on standard error ("listening on ...");
malformed input is reported there and skipped. SIGINT, SIGTERM and SIGHUP
end the listener.
)";

// The stop pipe: the signal handler writes to [1] and Run watches [0]. It stays {-1, -1} until
// main creates it, which happens before any handler is installed.
int g_stop[2] = {-1, -1};

// Only write(2) is called here, which a signal handler may do; one byte makes the read end
// readable and Run begins its stop. Further signals just add more bytes.
void OnSignal(int) {
  char c = 0;
  (void)!::write(g_stop[1], &c, 1);
}

// JSON has no literal for NaN or the infinities, so they become the strings listed in the usage
// text; finite values stay numbers.
nlohmann::json ValueJson(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return v;
}

// Plain writes that go on after a signal: stdio gives up on EINTR, and the
// stop signal often arrives while a reader lags behind and the write blocks.
void WriteAll(int fd, std::string_view bytes) {
  // Loops because a write may take only part of the bytes. EINTR retries; any other failure, or a
  // zero-byte write, drops the rest of the batch.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Builds the lines for one callback into one string, so each batch of points goes out through a
// single WriteAll call.
void PrintPoints(const std::string& source, std::vector<Point>& points) {
  std::string out;
  for (const Point& p : points) {
    nlohmann::json j;
    j["source"] = source;
    j["host"] = p.host;
    if (p.timestamp) j["ts"] = *p.timestamp;
    j["name"] = p.name;
    j["value"] = ValueJson(p.value);
    j["type"] = std::string(1, p.type);
    // Compact output; invalid UTF-8 in a name is replaced instead of making dump throw, so a bad
    // name cannot end the listener.
    out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
  }
  WriteAll(1, out);
}

// Reports the error on standard error with the program prefix and gives main its exit code 1.
int Fail(const std::string& text) {
  std::cerr << "zq-aggregator-listen: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> unixPaths, udpAddrs;
  DatagramFormat format = DatagramFormat::kAuto;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument by advancing i, so the loop skips it; returns nullptr when the
    // flag is the last argument, e.g. "--udp" alone.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--unix" || arg == "--udp" || arg == "--format") {
      const char* v = value();
      if (v == nullptr) return Fail(arg + " needs a value (see --help)");
      if (arg == "--unix") {
        unixPaths.push_back(v);
      } else if (arg == "--udp") {
        udpAddrs.push_back(v);
      } else if (std::strcmp(v, "auto") == 0) {
        format = DatagramFormat::kAuto;
      } else if (std::strcmp(v, "binary") == 0) {
        format = DatagramFormat::kBinary;
      } else if (std::strcmp(v, "text") == 0) {
        format = DatagramFormat::kText;
      } else {
        return Fail("unknown format \"" + std::string(v) + "\" (auto, binary or text)");
      }
    } else {
      return Fail("unknown argument \"" + arg + "\" (see --help)");
    }
  }
  if (unixPaths.empty() && udpAddrs.empty()) return Fail("nothing to listen on: give --unix or --udp (see --help)");

  // The pipe exists before the handlers are installed, so OnSignal never writes to -1; O_CLOEXEC
  // keeps it out of child processes.
  if (::pipe2(g_stop, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  // SA_RESTART lets most interrupted calls resume; WriteAll still retries on EINTR for those that
  // do not.
  sa.sa_flags = SA_RESTART;
  // SIGPIPE is ignored next, so a closed standard output makes write fail and WriteAll stop,
  // instead of killing the process.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Listener listener(
      {.onPoints = PrintPoints,
       .onProblem =
           [](const std::string& source, const std::string& problem) {
             std::cerr << "zq-aggregator-listen: " << source << ": " << problem << std::endl;
           }},
      format);
  for (const std::string& path : unixPaths) {
    // Any listen failure exits before Run; the listener's destructor closes whatever was already
    // opened.
    if (absl::Status st = listener.ListenUnix(path); !st.ok()) return Fail(std::string(st.message()));
    std::cerr << "listening on unix:" << path << std::endl;
  }
  for (const std::string& addr : udpAddrs) {
    auto bound = listener.ListenUdp(addr);
    if (!bound.ok()) return Fail(std::string(bound.status().message()));
    std::cerr << "listening on udp:" << *bound << std::endl;
  }
  // Blocks on this thread until the stop pipe turns readable, then drains for at most
  // kDrainBudget; the callbacks print from here.
  absl::Status st = listener.Run(g_stop[0]);
  // Closes the sockets and removes the unix socket files before the status is reported.
  listener.Close();
  if (!st.ok()) return Fail(std::string(st.message()));
  return 0;
}

// zq-guard-probe: a small program that exercises the process guards the way
// the agent's main does, so tests can check real exit statuses and lines.
//
//   fatal STATUS LEVEL      log level LEVEL, then Fatalf(STATUS, ...)
//   fatalln STATUS          Fatalln(STATUS, ...)
//   fatal-blocked STATUS [GUARD_MS]
//                           standard error is a pipe nobody reads: fill it,
//                           then the fatal exit; its guard (default the
//                           agent's 5 seconds) must end it
//   panic                   a fault escapes the main routine (CatchFault)
//   lock DIR NAME           take the lock file; held elsewhere -> status 5;
//                           else print "locked" and wait to be killed
//   signals DELAY_MS [TIMEOUT_MS]
//                           run the signal task with an event sender that
//                           takes DELAY_MS, waited for at most TIMEOUT_MS
//                           (default: the agent's); print "ready" and wait
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "agents/signals/signals.h"
#include "agents/sys/fatal.h"
#include "agents/sys/locking/lock_file.h"
#include "core/sync/process.h"
#include "core/sync/task.h"
#include "log/log.h"
#include "process/exit.h"
#include "process/fault.h"

namespace {

[[noreturn]] void WaitForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int Run(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  using namespace zq::agents;
  if (mode == "fatal" && argc == 4) {
    zq::log::SetLevel(std::atoi(argv[3]));
    sys::Fatalf(std::atoi(argv[2]), "invalid binding {}", "x@y");
  }
  if (mode == "fatalln" && argc == 3) sys::Fatalln(std::atoi(argv[2]), "bad proxy:", 42);
  if (mode == "fatal-blocked" && (argc == 3 || argc == 4)) {
    ::fcntl(2, F_SETFL, ::fcntl(2, F_GETFL) | O_NONBLOCK);
    std::string chunk(4096, 'x');
    while (::write(2, chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(2, F_SETFL, ::fcntl(2, F_GETFL) & ~O_NONBLOCK);
    if (argc == 4) {
      sys::FatalExit(std::atoi(argv[2]), "this line cannot be written", std::chrono::milliseconds(std::atoi(argv[3])));
    }
    sys::Fatalf(std::atoi(argv[2]), "this line cannot be written");
  }
  if (mode == "panic") {
    sys::CatchFault([] { throw zq::process::Fault("option validation went wrong"); });
    return 0;
  }
  if (mode == "lock" && argc == 4) {
    absl::Status st = sys::locking::LockProcess(argv[2], argv[3]);
    if (!st.ok()) {
      std::fprintf(stderr, "lock file held: %s\n", std::string(st.message()).c_str());
      zq::process::ExitProcess(5);
    }
    std::printf("locked\n");
    std::fflush(stdout);
    WaitForever();
  }
  if (mode == "signals" && (argc == 3 || argc == 4)) {
    int delay = std::atoi(argv[2]);
    signals::Options opts;
    if (argc == 4) opts.event_timeout = std::chrono::milliseconds(std::atoi(argv[3]));
    zq::core::sync::StartTask("signals", [delay, opts] {
      signals::HandleStandardSignals(
          [delay](const std::string& message) {
            std::fprintf(stderr, "event: %s\n", message.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
          },
          "zq-mysql-query", "1.2.3", opts);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("ready\n");
    std::fflush(stdout);
    WaitForever();
  }
  std::fprintf(stderr, "usage: zq-guard-probe MODE ARGS\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  zq::core::sync::PrepareProcess();
  zq::process::ExitProcess(Run(argc, argv));
}

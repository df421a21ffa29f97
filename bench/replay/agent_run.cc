/*
 * Runs the agent binary on a capture file as a child process beside an aggregator listener and
 * takes its wall time, processor time and peak memory. Spawn starts each child with stdout and
 * stderr sent to files in a fresh temporary directory. RunDir owns that directory and the listener
 * and ends both on every return from RunAgentOnFile. The listener starts first and its log is
 * polled for "listening" before the agent starts. The point lines are counted only after the
 * listener has been stopped.
 */
#include "bench/replay/agent_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn, so each child inherits this process's environment.
extern char** environ;

namespace zq::bench::replay {

namespace {

using Clock = std::chrono::steady_clock;

// Starts argv[0] with stdout and stderr sent to files; -1 on failure.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The opens happen in the child: earlier content of either file is truncated, and the parent's
  // own stdout and stderr stay as they are.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  // posix_spawn wants non-const char*; the pointers stay valid because args outlives the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp, so argv[0] must be a path and is not looked up in PATH; rc is
  // an error number, not -1.
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "replay_bench: cannot start %s\n", argv[0]);
    return -1;
  }
  return pid;
}

// True when any line contains text; a file that cannot be opened reads as empty, so the answer is
// false.
bool FileHas(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A last line without a newline still counts; a missing file gives 0.
size_t LineCount(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

// Ends the listener and removes the run's directory whatever happened.
struct RunDir {
  std::string path;
  // Set to -1 once RunAgentOnFile has stopped the listener itself, so it is not signalled or
  // waited for twice.
  pid_t listener = -1;
  ~RunDir() {
    if (listener > 0) {
      kill(listener, SIGTERM);
      waitpid(listener, nullptr, 0);
    }
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
};

}  // namespace

std::string OwnDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  // For example "/opt/zq/bin/replay_bench" gives "/opt/zq/bin"; a failed readlink or a name
  // without a slash gives ".".
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

bool RunAgentOnFile(const std::string& binDir, const std::string& capture, const std::string& binding,
                    AgentRun* out) {
  // mkdtemp replaces the six X's in place, so tmpl then holds the created directory's path.
  char tmpl[] = "/tmp/zq-bench-agent-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::fprintf(stderr, "replay_bench: cannot make a temporary directory\n");
    return false;
  }
  // Made right after mkdtemp so every later return removes the directory.
  RunDir dir{tmpl};
  const std::string sock = dir.path + "/aggr.sock";
  const std::string points = dir.path + "/points.jsonl", listenLog = dir.path + "/listen.log";
  dir.listener = Spawn({binDir + "/zq-aggregator-listen", "--unix", sock}, points, listenLog);
  if (dir.listener < 0) return false;
  // Bounded wait for the listener's socket (five seconds at most).
  for (int i = 0; i < 500 && !FileHas(listenLog, "listening"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string agentLog = dir.path + "/agent.log";
  // Taken just before the spawn, so seconds includes the agent's start-up.
  const auto start = Clock::now();
  const pid_t agent = Spawn({binDir + "/zq-mysql-query", "-dump-file=" + capture, "-binding=" + binding,
                             "-aggr-uri=" + sock, "-api-token=bench", "-api-uri=http://127.0.0.1:9",
                             "-fetch-config=false", "-lock-dir=" + dir.path + "/lock", "-run-dir=" + dir.path,
                             "-log-type=stderr", "-host-id=1"},
                            "/dev/null", agentLog);
  if (agent < 0) return false;
  int status = 0;
  rusage ru{};
  // wait4 reports the agent's own rusage; death by a signal also counts as failure.
  if (wait4(agent, &status, 0, &ru) != agent || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "replay_bench: the agent failed; its log:\n");
    std::system(("tail -n 20 '" + agentLog + "' >&2").c_str());
    return false;
  }
  out->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Seconds and microseconds are summed apart: user {1, 800000} and system {0, 400000} give 1 +
  // 1.2 = 2.2.
  out->cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // ru_maxrss is in KiB on Linux.
  out->maxRssMiB = ru.ru_maxrss / 1024.0;
  kill(dir.listener, SIGTERM);
  waitpid(dir.listener, nullptr, 0);
  dir.listener = -1;
  out->pointLines = LineCount(points);
  return true;
}

}  // namespace zq::bench::replay

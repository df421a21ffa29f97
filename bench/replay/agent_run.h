// The agent itself on a capture file, as a child process beside a real
// aggregator listener (zq-aggregator-listen on a unix socket in a
// temporary directory), so the benchmark can set its processor time beside
// the in-process replay's. The agent runs with the file mode's usual
// options and an unreachable web API, as scripts/sample runs it.
#pragma once

#include <string>

namespace zq::bench::replay {

struct AgentRun {
  double seconds = 0;  // wall time of the agent process
  double cpu = 0;      // its user + system time, every thread
  double maxRssMiB = 0;
  size_t pointLines = 0;  // lines the listener wrote (metric points)
};

// binDir holds zq-mysql-query and zq-aggregator-listen. False, with a line
// on stderr, when either cannot be started or the agent exits non-zero.
bool RunAgentOnFile(const std::string& binDir, const std::string& capture, const std::string& binding,
                    AgentRun* out);

// The directory of the running program.
std::string OwnDir();

}  // namespace zq::bench::replay

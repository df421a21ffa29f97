// zq-mysql-query: the agent's entry point. Parses and validates the
// options, then runs the agent with a MySQL decoder for every connection a
// sniffer tracks.
#include "agents/options/config_init.h"
#include "agents/proto/mysql/connection_state.h"
#include "agents/proto/mysql/metric_agent_drain.h"
#include "agents/snifferagent/run.h"
#include "agents/snifferagent/wiring.h"
#include "agents/sys/fatal.h"
#include "core/sync/exit.h"
#include "core/sync/process.h"

int main() {
  using namespace zq::agents;
  // Before any task exists: the stop signals go to the signal task alone
  // (every thread inherits the mask) and a write to a closed socket fails
  // instead of ending the process.
  zq::core::sync::PrepareProcess();
  sys::CatchFault([] {
    auto& a = options::Agent();
    options::configInit(a);
    // One decoder context for the process: the settings configInit derived
    // and one run-time value (the automatic ANSI_QUOTES switch) that every
    // connection shares.
    auto context = proto::mysql::DecoderContext::From(a.derived.decoder);
    // The sibling agent's records reach the decoder through this queue and
    // its drain task. The capture side's hint entry points (hints for a
    // tracked connection, the disposal of one) are not part of this build
    // yet: the drain applies sql_mode and leaves connection hints unused.
    auto records = proto::mysql::StartMetricAgentDrain(context.runtime, {});
    auto factory = proto::mysql::MySQLHandlerFactory(snifferagent::QueryEvents(), context, "");
    snifferagent::RunSnifferAgent(true, std::move(factory), a, std::move(records));
  });
  // Tasks that live for the process's life are still running: end through
  // the process exit, which flushes the log, not through static destructors.
  zq::core::sync::ExitProcess(0);
}

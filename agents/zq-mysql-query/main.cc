// zq-mysql-query: the agent's entry point. Parses and validates the
// options, then runs the agent with a MySQL decoder for every connection a
// sniffer tracks.
#include "agents/options/config_init.h"
#include "agents/proto/mysql/connection_state.h"
#include "agents/proto/mysql/metric_agent_drain.h"
#include "agents/proto/tcp/sniffer/connection_hints.h"
#include "agents/proto/tcp/sniffer/connection_worker.h"
#include "agents/snifferagent/run.h"
#include "agents/snifferagent/wiring.h"
#include "agents/sys/fatal.h"
#include "core/sync/process.h"
#include "process/exit.h"

int main() {
  using namespace zq::agents;
  namespace sn = proto::tcp::sniffer;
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
    // its drain task: sql_mode for the automatic ANSI_QUOTES switch, and
    // connection hints for the capture side's tracked connections.
    auto records = proto::mysql::StartMetricAgentDrain(context.runtime, sn::CaptureConnectionHints());
    // The watermark sweep disposes of stale connections through the capture.
    context.watermarks->SetNukeConnection(sn::NukeConnection);
    // The async and auto capture modes decode on this many pool threads.
    sn::SetConnectionWorkerThreads(a.agent.numProcs);
    auto factory = proto::mysql::MySQLHandlerFactory(snifferagent::QueryEvents(), context, "");
    snifferagent::RunSnifferAgent(true, std::move(factory), a, std::move(records));
  });
  // Tasks that live for the process's life are still running: end through
  // the process exit, which flushes the log, not through static destructors.
  zq::process::ExitProcess(0);
}

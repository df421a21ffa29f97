// zq-mysql-query: the agent's entry point. Parses and validates the
// options, then runs the agent with a MySQL decoder for every connection a
// sniffer tracks.
#include "agents/options/config_init.h"
#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/metric_agent_drain.h"
#include "agents/proto/query/queue.h"
#include "agents/proto/tcp/sniffer/connection_hints.h"
#include "agents/proto/tcp/sniffer/capture_group.h"
#include "agents/snifferagent/run.h"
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
    // The options live as long as the process: every source was read into
    // them, and the tasks read them until the end.
    static auto* const config = new options::AgentConfig();
    auto& a = *config;
    options::configInit(a);
    // One decoder context for the process: the settings configInit derived
    // and one run-time value (the automatic ANSI_QUOTES switch) that every
    // connection shares.
    auto context = proto::mysql::DecoderContext::From(a.derived.decoder);
    // The sibling agent's records reach the decoder through this queue and
    // its drain task: sql_mode for the automatic ANSI_QUOTES switch, and
    // connection hints for the capture side's tracked connections.
    // The sniffers of the run; the async and auto capture modes decode on
    // this many pool threads.
    auto capture = std::make_shared<sn::CaptureGroup>(a.agent.numProcs);
    auto records = proto::mysql::StartMetricAgentDrain(context.runtime, sn::CaptureConnectionHints(capture));
    // The watermark sweep disposes of stale connections through the capture.
    context.watermarks->SetNukeConnection(
        [capture](const std::string& endpoint) { return sn::NukeConnection(capture, endpoint); });
    // Every decoder hands its query events and refused logins to one sink.
    auto queryEvents = proto::query::NewQueryEventQueue();
    auto logins = std::make_shared<proto::mysql::LoginFailureQueue>(proto::mysql::kLoginFailureQueueSize);
    auto sink = std::make_shared<proto::mysql::QueueSink>(queryEvents, logins);
    auto factory = proto::mysql::MySQLHandlerFactory(std::move(sink), context, "");
    snifferagent::RunSnifferAgent(
        true, std::move(factory), a,
        {std::move(queryEvents), std::move(records), std::move(logins), context.runtime}, std::move(capture));
  });
  // Tasks that live for the process's life are still running: end through
  // the process exit, which flushes the log, not through static destructors.
  zq::process::ExitProcess(0);
}

// RunSnifferAgent: the agent's run, once the options are parsed and
// validated. Takes the single-instance lock (status 5 when held), starts
// the ticker, the signal task, the check-in and every task of the wiring,
// runs the capture loop of the chosen source (capture file, capture helper
// or live devices) on the calling task, and, when that loop returns, stops
// everything in order and returns after "<program> version <v> exiting
// main". The caller then ends the process with status 0.
//
// Signals: each posts the "Agent Shutdown" event and writes its line.
// SIGHUP then ends the process at once (status 0). SIGINT and SIGTERM break
// the capture loops and run the same orderly stop, so what was captured
// before the signal still reaches the aggregator; should the stop take
// longer than 10 seconds the process ends with status 0 anyway.
//
// Every orderly stop is bounded: in live capture the network watchdog ends
// the process 10 seconds after the stop began; from a capture file or the
// helper's stream a task of the run does the same (status 0, after the line
// "<program> version <v> exiting main. The orderly stop did not end within
// 10s."), so a task that hangs in the stop cannot keep the process alive.
//
// Live capture: the first device's capture has the check-in "Pcap", which
// the feature "Query Metrics" mirrors, and a network watchdog (a plain
// task) that ends the capture when the bindings change or no traffic was
// seen for 61 minutes ("No TCP Captured" event). A first device refused
// for IPv6 is tried once more with IPv6 off ("IPv6 capture failed" event).
#pragma once

#include "agents/options/config_init.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/sink/login_events.h"
#include "agents/proto/mysql/metric_agent_drain.h"
#include "agents/proto/query/queue.h"
#include "agents/proto/tcp/sniffer/capture_group.h"
#include "agents/proto/tcp/stream/tcp_connection_handler.h"

namespace zq::agents::snifferagent {

// What the decoders share with the run's tasks.
struct DecoderLinks {
  // The queue every decoder sends its query events on; null: the run makes
  // one of its own, which no decoder fills.
  std::shared_ptr<proto::query::QueryEventQueue> queryEvents;
  // The decoder's queue for the sibling agent's records (null: the link
  // reads and drops them).
  std::shared_ptr<proto::mysql::MetricAgentQueue> metricAgentQueue;
  // The queue the decoders' sink puts refused logins on; null: the run
  // makes one of its own, which no decoder fills.
  std::shared_ptr<proto::mysql::LoginFailureQueue> logins;
  // The decoders' run-time values: the digest-rate task moves their digest
  // level, the tag-rate watchdog denies names in their tag policy. Null:
  // values of the run's own, which no decoder reads.
  std::shared_ptr<proto::mysql::DecoderRuntime> runtime;
};

// a: the options configInit parsed and validated. capture: the group every
// sniffer of the run joins (the hint entry points the decoder was given act
// on it); null: a group of the run's own.
void RunSnifferAgent(bool trackSynResponses, proto::tcp::stream::TcpConnectionHandlerFactory handlerFactory,
                     options::AgentConfig& a, DecoderLinks decoder,
                     std::shared_ptr<proto::tcp::sniffer::CaptureGroup> capture);

// The start-up banner line.
std::string Banner(const options::AgentConfig& a);

}  // namespace zq::agents::snifferagent

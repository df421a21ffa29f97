// The aggregator sender tasks: they take the Sample values every statistics
// task puts on the metric-sample queue and deliver them to the local
// aggregator agent at one address, until that queue is closed.
//
// - SendToAggregator: text lines in datagrams (a unix address is fatal:
//   "plain over unix socket not yet supported").
// - SendFramesToAggregator: binary frames, back to back on a unix stream
//   (sendFramesToAggregatorStream) or paced in datagrams through the first
//   725 ms of each second (sendFramesToAggregatorPacket).
//
// Each adds the self-metric "agents.<agent>.metrics_sent.count" (the
// number of other points of the sample; none for an empty agent name),
// counts its traffic and logs the counts every 600 s and once at the end
// (" (exiting)"). Write errors never stop a sender. A client that cannot be
// made is fatal: "unable to create client for <address> : <error>".
//
// On the way out a sender writes its last line, stops its tickers, closes
// its client and, when given a done queue, sends one value on it. The
// sample's map is changed in place (the self-metric) and its names moved
// out: a producer does not touch a sample after sending it.
//
// The time of every ticker and sleep comes from SenderOptions::clock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/aggregator/client.h"
#include "core/aggregator/logger.h"
#include "core/sync/chan.h"
#include "core/sync/clock.h"
#include "core/telemetry/sample.h"

namespace zq::core::aggregator {

using SampleChan = sync::Chan<telemetry::Sample>;
using DoneChan = sync::Chan<bool>;

inline constexpr std::chrono::seconds kStatsInterval{600};
inline constexpr std::chrono::nanoseconds kPaceTick{29'000'000};

struct SenderOptions {
  sync::Clock* clock = nullptr;  // the system clock when null
  // Delay before the first pace tick; random in [0, 29 ms) when absent.
  std::optional<sync::Clock::Duration> pacePhase;
};

void SendToAggregator(std::shared_ptr<SampleChan> stats, std::shared_ptr<DoneChan> done,
                      const std::string& address, const std::string& agentName, Logger& logger,
                      const SenderOptions& options = {});

void SendFramesToAggregator(std::shared_ptr<SampleChan> stats, std::shared_ptr<DoneChan> done,
                            const std::string& address, const std::string& agentName,
                            Logger& logger, const SenderOptions& options = {});

// The two loops of the frame sender, on a client made by the caller (who
// closes it).
void sendFramesToAggregatorStream(SampleChan& stats, Logger& logger, Client& client,
                                  const std::string& agentName, const SenderOptions& options = {});
void sendFramesToAggregatorPacket(SampleChan& stats, Logger& logger, Client& client,
                                  const std::string& agentName, const SenderOptions& options = {});

}  // namespace zq::core::aggregator

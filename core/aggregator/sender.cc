/*
 * Runs the aggregator sender tasks: each takes samples off the queue until it closes and writes
 * them as text lines, back-to-back stream frames or paced datagram frames. The two public entry
 * points make the client (fatal on failure) and end through Finish, while the two frame loops work
 * on a client the caller owns. Loop drives every variant through one Select shared by the sample
 * queue, the statistics ticker and any extra case. Final counts are logged only after the loop
 * returns, so they cover every sample handled.
 */
#include "core/aggregator/sender.h"

#include <random>
#include <utility>

#include "core/aggregator/counters.h"
#include "core/aggregator/frame_encoding.h"
#include "core/aggregator/frame_writer.h"
#include "core/aggregator/observations.h"
#include "core/aggregator/paced_sender.h"
#include "core/aggregator/text_writer.h"
#include "core/sync/select.h"

namespace zq::core::aggregator {

namespace {

sync::Clock& ClockOf(const SenderOptions& options) {
  // A null options.clock falls back to the system clock.
  return options.clock != nullptr ? *options.clock : sync::SystemClock();
}

std::string SelfMetricFor(const std::string& agentName) {
  // An empty agent name yields an empty self-metric name, which the writers treat as none.
  return agentName.empty() ? std::string() : SelfMetricName(agentName);
}

std::unique_ptr<Client> MakeClient(const std::string& address, Logger& logger) {
  auto client = NewClient("auto", address);
  if (!client.ok()) {
    logger.Fatalln("unable to create client for", address, ":", std::string(client.status().message()));
  }
  // The dereference assumes Fatalln has not returned for a failed client.
  return std::move(*client);
}

// The end every sender shares: client closed, then the done signal.
void Finish(Client& client, const std::shared_ptr<DoneChan>& done) {
  (void)client.Close();
  // The done channel is optional; the close result is ignored, so a failing close still sends the
  // signal.
  if (done) done->send(true);
}

// Waits for samples and statistics ticks until the queue is closed;
// `extra` adds further cases (the pace tick).
template <class OnSample, class Extra>
void Loop(SampleChan& stats, sync::Timer& statsTicker, OnSample onSample, Extra extra,
          SenderCounters& counters, Logger& logger, std::string_view sender, Client& client) {
  bool open = true;
  sync::Select sel;
  sel.Recv(stats, [&](std::optional<telemetry::Sample> s) {
       // An empty optional means the queue is closed, so the while loop below stops once this Wait
       // returns.
       if (!s) {
         open = false;
         return;
       }
       onSample(std::move(*s));
     })
      .Recv(statsTicker.C(), [&](std::optional<sync::Clock::TimePoint>) {
        counters.LogAndReset(logger, sender, client.Addr(), false);
      });
  // Extra cases join the same Select before the first Wait, so the pace tick competes with samples
  // and statistics ticks.
  extra(sel);
  while (open) {
    sel.Wait();
    // Checked after every wake-up; the lambda fetches the address only when there is an error to
    // log.
    counters.LogFirstError(logger, sender, [&] { return client.Addr(); });
  }
}

}  // namespace

void SendToAggregator(std::shared_ptr<SampleChan> stats, std::shared_ptr<DoneChan> done,
                      const std::string& address, const std::string& agentName, Logger& logger,
                      const SenderOptions& options) {
  sync::Clock& clock = ClockOf(options);
  std::unique_ptr<Client> client = MakeClient(address, logger);
  // The text writer needs datagrams, so a stream client such as a unix socket is fatal here.
  if (!client->IsPacketOriented()) logger.Fatalln("plain over unix socket not yet supported");
  {
    // The inner scope destroys the ticker, writer and counters before Finish closes the client.
    sync::Timer statsTicker = clock.NewTicker(kStatsInterval);
    SenderCounters counters;
    TextWriter writer(*client, counters, SelfMetricFor(agentName));
    Loop(
        *stats, statsTicker, [&](telemetry::Sample s) { writer.SendSample(s); }, [](sync::Select&) {},
        counters, logger, "SendToAggregator", *client);
    counters.LogAndReset(logger, "SendToAggregator", client->Addr(), true);
  }
  Finish(*client, done);
}

void SendFramesToAggregator(std::shared_ptr<SampleChan> stats, std::shared_ptr<DoneChan> done,
                            const std::string& address, const std::string& agentName,
                            Logger& logger, const SenderOptions& options) {
  std::unique_ptr<Client> client = MakeClient(address, logger);
  if (client->IsPacketOriented()) {
    sendFramesToAggregatorPacket(*stats, logger, *client, agentName, options);
  } else {
    sendFramesToAggregatorStream(*stats, logger, *client, agentName, options);
  }
  Finish(*client, done);
}

void sendFramesToAggregatorStream(SampleChan& stats, Logger& logger, Client& client,
                                  const std::string& agentName, const SenderOptions& options) {
  constexpr std::string_view kName = "sendFramesToAggregatorStream";
  sync::Timer statsTicker = ClockOf(options).NewTicker(kStatsInterval);
  const std::string self = SelfMetricFor(agentName);
  SenderCounters counters;
  FrameWriter writer(client, counters, kStreamFrameCapacity);
  std::vector<telemetry::Observation> observations;
  Loop(
      stats, statsTicker,
      [&](telemetry::Sample s) {
        AddSelfMetric(s, self);
        TakeObservations(s, observations);
        writer.Write(observations);
      },
      [](sync::Select&) {}, counters, logger, kName, client);
  counters.LogAndReset(logger, kName, client.Addr(), true);
}

void sendFramesToAggregatorPacket(SampleChan& stats, Logger& logger, Client& client,
                                  const std::string& agentName, const SenderOptions& options) {
  constexpr std::string_view kName = "sendFramesToAggregatorPacket";
  sync::Clock& clock = ClockOf(options);
  sync::Timer statsTicker = clock.NewTicker(kStatsInterval);
  SenderCounters counters;
  PacedFrameSender pacer(client, counters, clock, SelfMetricFor(agentName));

  // The pace ticks fall at a random phase within the second, so agents on
  // one host do not all send at the same instant.
  sync::Clock::Duration phase;
  if (options.pacePhase) {
    phase = *options.pacePhase;
  } else {
    // Seeding from the clock's current time makes the phase repeatable under a manual clock; the
    // draw lies in [0, 29 ms) in clock ticks.
    std::mt19937_64 rng(static_cast<uint64_t>(clock.Now().time_since_epoch().count()));
    phase = sync::Clock::Duration(
        std::uniform_int_distribution<int64_t>(0, kPaceTick.count() - 1)(rng));
  }
  // Sleeping before the ticker is made puts every pace tick at phase plus a multiple of 29 ms.
  clock.Sleep(phase);
  sync::Timer paceTicker = clock.NewTicker(kPaceTick);

  Loop(
      stats, statsTicker, [&](telemetry::Sample s) { pacer.OnSample(std::move(s)); },
      [&](sync::Select& sel) {
        sel.Recv(paceTicker.C(), [&](std::optional<sync::Clock::TimePoint>) { pacer.OnPaceTick(); });
      },
      counters, logger, kName, client);
  // Releases everything still pending before the exit line, so the log follows the last write.
  pacer.Flush();
  counters.LogAndReset(logger, kName, client.Addr(), true);
}

}  // namespace zq::core::aggregator

/*
 * Builds and posts the live capture's events at the web API. PostCaptureEvent stamps each event
 * with the current second, a random id and the host, and returns the id only when Create reports
 * no error. NotSniffed formats its message once and returns a closure that posts it unless dry-run
 * or without a client. The closure then records Error on the check-in state, with the id or an
 * empty text, and checks in unless dry-run.
 */
#include "agents/snifferagent/capture_events.h"

#include <utility>

#include "agents/checkin/checkin.h"
#include "agents/proto/tcp/watchdog/watchdog_check.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "fmt/format.h"

namespace zq::agents::snifferagent {

std::optional<std::string> PostCaptureEvent(api_client::Client& api, uint64_t host, std::string type,
                                            std::string level, std::string message) {
  api_client::Event ev;
  ev.start = core::ts::Now().sec;
  ev.uuid = core::uuid::Rand(16);
  ev.host = host;
  ev.type = std::move(type);
  ev.level = std::move(level);
  ev.message = std::move(message);
  if (!api.Events.Create(ev).error.ok()) return std::nullopt;
  return ev.uuid;
}

std::function<void()> NotSniffed(std::shared_ptr<api_client::Client> api, uint64_t host,
                                 const std::string& program, bool dryRun, std::shared_ptr<checkin::State> pcap) {
  std::string message = fmt::format("{} has not sniffed traffic for the past {} minutes; restarting", program,
                                    proto::tcp::watchdog::kNoTrafficMinutesBeforeExit);
  return [api = std::move(api), host, message = std::move(message), dryRun, pcap = std::move(pcap)] {
    std::string id;
    if (!dryRun && api) id = PostCaptureEvent(*api, host, "No TCP Captured", "info", message).value_or("");
    // pcap is dereferenced on every call, so the state given to NotSniffed must not be null.
    pcap->Error(id);
    if (!dryRun) checkin::Send(host);
  };
}

void PostIPv6CaptureFailed(api_client::Client& api, uint64_t host, const std::string& program,
                           const std::string& error) {
  (void)PostCaptureEvent(api, host, "IPv6 capture failed", "warn",
                         fmt::format("could not sniff IPv6 traffic on {}: {}", program, error));
}

}  // namespace zq::agents::snifferagent

// The live capture's own events at the web API:
// - "No TCP Captured" (level "info"), posted by the network watchdog's
//   no-traffic call (NotSniffed) after 61 minutes without traffic. The call
//   then records Error on the capture's check-in state, with the event's id
//   as its text (empty when the event was not posted), and checks in at
//   once. In dry-run mode nothing is posted and no check-in is made; the
//   state still records the Error.
// - "IPv6 capture failed" (level "warn"), posted once after the first
//   device was refused with IPv6 on and the capture went on without it.
// Every event carries the Unix second, a random 16-byte id and the host id.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/checkin/state.h"
#include "api-client/client.h"

namespace zq::agents::snifferagent {

// Posts one event; its id when the web API took it.
std::optional<std::string> PostCaptureEvent(api_client::Client& api, uint64_t host, std::string type,
                                            std::string level, std::string message);

// The watchdog's no-traffic call for the program (api may be null).
std::function<void()> NotSniffed(std::shared_ptr<api_client::Client> api, uint64_t host,
                                 const std::string& program, bool dryRun, std::shared_ptr<checkin::State> pcap);

// The "IPv6 capture failed" event for the creation error that switched
// IPv6 off.
void PostIPv6CaptureFailed(api_client::Client& api, uint64_t host, const std::string& program,
                           const std::string& error);

}  // namespace zq::agents::snifferagent

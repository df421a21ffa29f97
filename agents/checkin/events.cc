/*
 * AgentEvent fills the fields both agent events share (start second from the given clock, a fresh
 * uuid, host, level "info"). Each sender adds type and message and calls Events.Create once; a
 * failure is only logged and never thrown.
 */
#include "agents/checkin/checkin.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace zq::agents::checkin {
namespace {

api_client::Event AgentEvent(uint64_t host, const sync::Clock& clock) {
  api_client::Event ev;
  ev.start = core::ts::Now(clock).sec;
  ev.uuid = core::uuid::Rand();
  ev.host = host;
  ev.level = "info";
  return ev;
}

}  // namespace

void SendStartupEvent(api_client::Client& client, uint64_t host, const std::string& program,
                      const std::string& version, const sync::Clock& clock) {
  api_client::Event ev = AgentEvent(host, clock);
  ev.type = "Agent Startup";
  ev.message = program + " starting version " + version;
  // Only the call error decides success here; the response's HTTP status is not examined.
  if (client.Events.Create(ev).error.ok()) {
    log::Println("sent agent startup event to API");
  } else {
    log::Println("could not send agent startup event to API");
  }
}

void SendShutdownEvent(api_client::Client& client, uint64_t host, const std::string& message,
                       const sync::Clock& clock) {
  // Logged before the call, so the attempt shows even if sending then fails.
  log::Println("sending shutdown event");
  api_client::Event ev = AgentEvent(host, clock);
  ev.type = "Agent Shutdown";
  ev.message = message;
  if (auto r = client.Events.Create(ev); !r.error.ok()) {
    log::Println("could not send shutdown event:", std::string(r.error.message()));
  }
}

}  // namespace zq::agents::checkin

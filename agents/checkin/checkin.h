// The check-in: the agent's status record and the table of task statuses,
// sent to the web API about once a minute, plus the "Agent Startup" and
// "Agent Shutdown" events.
//
// Contract:
// - One Table per process (Default()); tests make their own with a
//   ManualClock. The free functions below act on Default().
// - Setup is called once at start, before any check-in: it fills the agent
//   status (pid, version, start time, build sha) and keeps the program name
//   and the API client.
// - Update stores a task's record by name (tasks without a handle call it
//   directly) and returns the stored status; StartWithTimeout records
//   "Started" and returns the task's State handle. Records are never
//   removed, so exited tasks stay visible in later check-ins.
// - The check-in lock guards the agent status and the task table and is
//   never held during an API call; a handle's own lock comes before it.
// - Send makes one check-in and only logs its outcome. SendLoop is the
//   check-in task: it checks in on its first tick and then once a minute,
//   at a second of the minute chosen from the API token and the host id so
//   that agents spread over the minute; it returns when the tick queue
//   closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/state.h"
#include "api-client/client.h"
#include "core/sync/clock.h"
#include "core/ts/ts.h"
#include "core/varadede/ticker.h"

namespace zq::agents::checkin {

namespace sync = ::zq::core::sync;

class Table {
 public:
  explicit Table(sync::Clock& clock = sync::SystemClock());
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  void Setup(std::string program, std::string version, std::string_view buildVersion,
             std::shared_ptr<api_client::Client> client);
  std::string Update(const std::string& task, std::string_view status, std::string_view event);
  // Every caller passes a time-out of 0: no time-out is watched.
  std::shared_ptr<State> StartWithTimeout(const std::string& task, std::chrono::nanoseconds timeout);
  void Send(uint64_t host);
  void SendLoop(const std::string& apiToken, uint64_t host, const std::shared_ptr<core::varadede::TickChan>& ticks);

  // A copy of the agent status with every task record (in name order).
  api_client::AgentStatus Snapshot() const;
  // The task's stored record, if it has one.
  std::optional<api_client::AgentTaskStatus> Task(const std::string& task) const;
  sync::Clock& clock() const { return clock_; }

 private:
  sync::Clock& clock_;
  mutable std::mutex mu_;  // the check-in lock
  api_client::AgentStatus status_;                                // guarded by mu_
  std::map<std::string, api_client::AgentTaskStatus> tasks_;      // guarded by mu_
  std::string program_;                                           // guarded by mu_
  std::shared_ptr<api_client::Client> client_;                    // guarded by mu_
};

Table& Default();

// The build sha of a build version text: the text after its last blank,
// when that blank is not the first character; otherwise empty.
std::string BuildSha(std::string_view buildVersion);

// The schedule of SendLoop. The seed spreads agents over the minute: bytes
// 4 to 7 of the MD5 of "<token>:<host>", big-endian.
uint32_t CheckinSeed(const std::string& apiToken, uint64_t host);
// After a check-in at `now`: a second within the minute that starts at
// `now` rounded up to a whole minute.
core::ts::Ts NextCheckin(core::ts::Ts now, uint32_t seed);

void Setup(std::string program, std::string version, std::string_view buildVersion,
           std::shared_ptr<api_client::Client> client);
std::string Update(const std::string& task, std::string_view status, std::string_view event);
std::shared_ptr<State> StartWithTimeout(const std::string& task, std::chrono::nanoseconds timeout);
void Send(uint64_t host);
void SendLoop(const std::string& apiToken, uint64_t host, const std::shared_ptr<core::varadede::TickChan>& ticks);

// The agent's own events; failures are only logged.
void SendStartupEvent(api_client::Client& client, uint64_t host, const std::string& program,
                      const std::string& version, const sync::Clock& clock = sync::SystemClock());
void SendShutdownEvent(api_client::Client& client, uint64_t host, const std::string& message,
                       const sync::Clock& clock = sync::SystemClock());

}  // namespace zq::agents::checkin

/*
 * Update rewrites each task's record under the check-in lock, and StartWithTimeout records Started
 * and hands out a checkinState bound to this table. Send copies the agent status and every task
 * record under the lock and calls the API only after releasing it. SendLoop turns ticks into
 * check-ins by comparing each tick with the next scheduled second, and the free functions forward
 * to one process-wide table.
 */
#include <unistd.h>

#include "agents/checkin/checkin.h"
#include "agents/checkin/checkin_state.h"
#include "agents/checkin/status.h"
#include "log/log.h"

namespace zq::agents::checkin {

Table::Table(sync::Clock& clock) : clock_(clock) {}

std::string BuildSha(std::string_view buildVersion) {
  size_t blank = buildVersion.rfind(' ');
  // "zq-mysql-query 1.2.3 abc123" gives "abc123"; "trailing " gives "" since nothing follows its
  // last blank.
  if (blank == std::string_view::npos || blank == 0) return "";
  return std::string(buildVersion.substr(blank + 1));
}

void Table::Setup(std::string program, std::string version, std::string_view buildVersion,
                  std::shared_ptr<api_client::Client> client) {
  // The clock is read before taking the lock; started and ts begin equal.
  uint32_t now = core::ts::Now(clock_).sec;
  std::lock_guard<std::mutex> lock(mu_);
  status_.pid = static_cast<int>(getpid());
  status_.version = std::move(version);
  status_.started = now;
  status_.ts = now;
  status_.sha = BuildSha(buildVersion);
  program_ = std::move(program);
  client_ = std::move(client);
}

std::string Table::Update(const std::string& task, std::string_view status, std::string_view event) {
  uint32_t now = core::ts::Now(clock_).sec;
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] creates an empty record for a new task, so StoredStatus sees "" as the previous
  // status.
  auto& rec = tasks_[task];
  rec.name = task;
  rec.status = StoredStatus(rec.status, status);
  rec.event = std::string(event);
  rec.ts = now;
  return rec.status;
}

std::shared_ptr<State> Table::StartWithTimeout(const std::string& task, std::chrono::nanoseconds) {
  log::Debugln("checkin start for", task);
  // Recorded before the handle exists, so the task shows as Started in check-ins before it reports
  // anything.
  Update(task, kStarted, "");
  return std::make_shared<checkinState>(this, task);
}

api_client::AgentStatus Table::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  api_client::AgentStatus copy = status_;
  copy.tasks.clear();
  for (const auto& [name, rec] : tasks_) copy.tasks.push_back(rec);
  return copy;
}

std::optional<api_client::AgentTaskStatus> Table::Task(const std::string& task) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tasks_.find(task);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

void Table::Send(uint64_t host) {
  api_client::AgentStatus copy;
  std::string program;
  std::shared_ptr<api_client::Client> client;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Kept in status_, so a later Snapshot shows the time of the last check-in.
    status_.ts = core::ts::Now(clock_).sec;
    copy = status_;
    for (const auto& [name, rec] : tasks_) copy.tasks.push_back(rec);
    program = program_;
    client = client_;
  }
  // Without Setup, or after Setup with a null client, nothing is sent.
  if (!client) {
    log::Warnln("checkin failed:", "no API client set up");
    return;
  }
  api_client::CallResult r =
      client->Agents.CheckIn(host, program, copy.pid, copy.version, copy.started, copy.sha, copy.ts, copy.tasks);
  if (!r.error.ok()) {
    log::Warnln("checkin failed:", std::string(r.error.message()));
  } else if (!r.response || r.response->statusCode != 200) {
    int code = r.response ? r.response->statusCode : 0;
    std::string text = r.response ? r.response->status : std::string();
    log::Println("checkin failed with http status", code, text);
  } else {
    log::Println("checkin OK");
  }
}

void Table::SendLoop(const std::string& apiToken, uint64_t host,
                     const std::shared_ptr<core::varadede::TickChan>& ticks) {
  const uint32_t seed = CheckinSeed(apiToken, host);
  // next.sec 0 means no check-in yet, so the first tick always sends, whatever its time.
  core::ts::Ts next(0);
  while (auto tick = ticks->recv()) {
    core::ts::Ts t = core::ts::FromTime(*tick);
    // A tick at or after the scheduled second sends; in the loop test the ticks at first+1 and
    // next-1 are skipped and the one at next sends.
    if (next.sec != 0 && t < next) continue;
    Send(host);
    // Scheduled from the clock after the send, not from the tick's time.
    next = NextCheckin(core::ts::Now(clock_), seed);
    log::Debugln("\tCheckin done! Go again at", next.sec);
  }
}

Table& Default() {
  static Table* table = new Table();  // lives as long as the process
  return *table;
}

void Setup(std::string program, std::string version, std::string_view buildVersion,
           std::shared_ptr<api_client::Client> client) {
  Default().Setup(std::move(program), std::move(version), buildVersion, std::move(client));
}
std::string Update(const std::string& task, std::string_view status, std::string_view event) {
  return Default().Update(task, status, event);
}
std::shared_ptr<State> StartWithTimeout(const std::string& task, std::chrono::nanoseconds timeout) {
  return Default().StartWithTimeout(task, timeout);
}
void Send(uint64_t host) { Default().Send(host); }
void SendLoop(const std::string& apiToken, uint64_t host, const std::shared_ptr<core::varadede::TickChan>& ticks) {
  Default().SendLoop(apiToken, host, ticks);
}

}  // namespace zq::agents::checkin

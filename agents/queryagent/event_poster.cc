/*
 * Accepts events without waiting, keeps them in a bounded channel, and sends them one at a time
 * from a task started when the poster is built. When a send fails, the event's failure callback
 * runs on that task. The destructor closes the channel first, so the task's receive loop can drain
 * what is queued and return before the join.
 */
#include "agents/queryagent/event_poster.h"

#include <utility>

#include "log/log.h"

namespace zq::agents::queryagent {

EventPoster::EventPoster(SendFn send, size_t capacity) : send_(std::move(send)), queue_(capacity) {
  // The lambda captures this, so send_ and queue_ must already be initialised; the member order
  // puts them before task_.
  task_ = core::sync::StartTask("ApiEvents", [this] { Run(); });
}

EventPoster::~EventPoster() {
  Close();
  if (task_.Joinable()) task_.Join();
}

bool EventPoster::Post(api_client::Event ev, FailureFn onFailure) {
  // The message is copied before the event is moved into the item, because the warning for a
  // dropped event still needs it.
  std::string message = ev.message;
  if (queue_.try_send(Item{std::move(ev), std::move(onFailure)})) return true;
  log::Warnf("Dropped API event, the event queue is full: {}", message);
  return false;
}

void EventPoster::Close() { queue_.close(); }

void EventPoster::Run() {
  // The loop ends only when recv returns empty, once the channel is closed and drained, so events
  // queued before Close are still sent.
  while (auto item = queue_.recv()) {
    const absl::Status st = send_(item->ev);
    if (!st.ok() && item->onFailure) item->onFailure(st);
  }
}

EventPoster::SendFn ClientEventSender(std::shared_ptr<api_client::Client> client) {
  return [client = std::move(client)](api_client::Event& ev) -> absl::Status {
    api_client::CallResult r = client->Events.Create(ev);
    if (!r.error.ok()) return r.error;
    return absl::OkStatus();
  };
}

}  // namespace zq::agents::queryagent

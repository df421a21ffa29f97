// EventPoster: posts agent events to the web API from its own task.
//
// The statistics tasks raise events (a high rate of new query families, a
// tag flooding the tag metrics) from inside their per-tick work. A web API
// call can take up to its 60 s limit, and a task that waited for it would
// stop reading its queue and, through back-pressure, stop the capture. So
// the tasks only queue the event here, and the poster's task makes the
// call.
//
// Contract:
// - Post never waits. It queues the event and returns true, or, when
//   `capacity` events are already waiting, drops it with the warning
//   "Dropped API event, the event queue is full: <message>" and returns
//   false.
// - The poster's task ("ApiEvents") sends the events in order through
//   `send`; when a send fails it calls the event's `onFailure` with the
//   error, on the poster's task.
// - Close stops taking events; the task posts what is queued and ends.
//   The destructor closes and waits for the task, so a poster must not be
//   destroyed while its send may hang (the frame's poster lives as long as
//   the process).
// - Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "absl/status/status.h"
#include "api-client/client.h"
#include "api-client/records.h"
#include "core/sync/chan.h"
#include "core/sync/task.h"

namespace zq::agents::queryagent {

class EventPoster {
 public:
  using SendFn = std::function<absl::Status(api_client::Event&)>;
  using FailureFn = std::function<void(const absl::Status&)>;

  static constexpr size_t kDefaultCapacity = 32;

  explicit EventPoster(SendFn send, size_t capacity = kDefaultCapacity);
  EventPoster(const EventPoster&) = delete;
  EventPoster& operator=(const EventPoster&) = delete;
  ~EventPoster();

  bool Post(api_client::Event ev, FailureFn onFailure = nullptr);
  void Close();

 private:
  struct Item {
    api_client::Event ev;
    FailureFn onFailure;
  };

  void Run();

  SendFn send_;
  core::sync::Chan<Item> queue_;
  core::sync::Task task_;
};

// A SendFn posting through the client's events service (an error when the
// call failed or the answer was not a success).
EventPoster::SendFn ClientEventSender(std::shared_ptr<api_client::Client> client);

}  // namespace zq::agents::queryagent

// EventSink: where a connection decoder's finished events leave it.
//
// Contract: every connection state of a handler factory is handed the same
// sink. A state calls it once per finished event, on the task that carries
// the connection: SendQuery for each query event (finished, ready to be
// read by the receivers), SendLoginFailure for each refused login. A sink
// may block while its receiver is full: that is the decoder's
// back-pressure (in sync capture mode it stalls the capture). Sinks are
// called from many connection tasks at once.
#pragma once

#include <memory>

#include "agents/proto/mysql/sink/login_events.h"
#include "agents/proto/mysql/sink/query_event.h"
#include "agents/proto/query/queue.h"

namespace zq::agents::proto::mysql {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void SendQuery(std::shared_ptr<QueryEvent> event) = 0;
  virtual void SendLoginFailure(LoginEvent event) = 0;
};

// The agent's sink: query events on the query-event queue, login failures
// on the login-failure queue; what has no queue is dropped. Inside a
// capture loop's hand-off scope (core/sync/hand_off.h) the query events of
// a thread are held and sent in batches, before the loop waits for packets
// at the latest; elsewhere each is sent at once.
class QueueSink final : public EventSink {
 public:
  explicit QueueSink(std::shared_ptr<query::QueryEventQueue> events,
                     std::shared_ptr<LoginFailureQueue> logins = nullptr)
      : events_(std::move(events)), logins_(std::move(logins)) {}

  void SendQuery(std::shared_ptr<QueryEvent> event) override;
  void SendLoginFailure(LoginEvent event) override;

 private:
  const std::shared_ptr<query::QueryEventQueue> events_;
  const std::shared_ptr<LoginFailureQueue> logins_;
};

}  // namespace zq::agents::proto::mysql

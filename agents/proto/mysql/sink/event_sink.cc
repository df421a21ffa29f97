#include "agents/proto/mysql/sink/event_sink.h"

namespace zq::agents::proto::mysql {

void QueueSink::SendQuery(std::shared_ptr<QueryEvent> event) {
  if (events_) events_->send(std::move(event));
}

void QueueSink::SendLoginFailure(LoginEvent event) {
  // Waits while the statistics task has the queue full; returns at once
  // once the queue is closed.
  if (logins_) logins_->send(event);
}

}  // namespace zq::agents::proto::mysql

#include "agents/proto/mysql/sink/event_sink.h"

#include "core/sync/hand_off.h"

namespace zq::agents::proto::mysql {
namespace {

// Each decoder thread's events on their way to the queue. Inside a capture
// loop (which opens the hand-off scope and sends what is held before it
// waits for packets) they go a batch at a time: one lock and at most one
// wake-up of the consumer per batch. Elsewhere each goes at once.
constexpr size_t kHeldEvents = 64;
thread_local core::sync::HeldSends<query::QueryEventPtr> t_heldEvents(kHeldEvents);

}  // namespace

void QueueSink::SendQuery(std::shared_ptr<QueryEvent> event) {
  if (events_) t_heldEvents.Send(events_, std::move(event));
}

void QueueSink::SendLoginFailure(LoginEvent event) {
  // Waits while the statistics task has the queue full; returns at once
  // once the queue is closed.
  if (logins_) logins_->send(event);
}

}  // namespace zq::agents::proto::mysql

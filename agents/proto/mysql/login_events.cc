/*
 * Routes login failures to one process-wide queue set by SetLoginFailureQueue; while none is set,
 * failures are dropped.
 */
#include "agents/proto/mysql/login_events.h"

#include <atomic>

namespace zq::agents::proto::mysql {

namespace {
std::atomic<std::shared_ptr<LoginFailureQueue>>& Queue() {
  static std::atomic<std::shared_ptr<LoginFailureQueue>> q;
  return q;
}
}  // namespace

void SetLoginFailureQueue(std::shared_ptr<LoginFailureQueue> q) { Queue().store(std::move(q)); }

void SendLoginFailure(LoginEvent e) {
  // The loaded copy keeps the queue alive through send even if another thread replaces it
  // meanwhile.
  if (auto q = Queue().load()) q->send(e);
}

}  // namespace zq::agents::proto::mysql

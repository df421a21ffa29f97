#include "agents/proto/mysql/query_event.h"

namespace zq::agents::proto::mysql {

std::string QueryEvent::ConnectionId() const {
  return connectionId == 0 ? std::string() : std::to_string(connectionId);
}

std::string QueryEvent::Error() const { return errors == 0 ? std::string() : std::to_string(errors); }

bool QueryEvent::SlowQueryFlag() const {
  if ((flags & kStatusQueryWasSlow) != 0) return true;
  return slowByDuration;
}

const std::string& QueryEvent::Text() const {
  if (!lazy_) return text.str();
  std::call_once(renderOnce_, [this] {
    rendered_ = uncookedText_->String();
    uncookedText_.reset();  // the parameter bytes are no longer needed
    renderDone_.store(true, std::memory_order_release);
  });
  return rendered_;
}

bool QueryEvent::TextIsEmpty() const {
  if (!lazy_) return text.empty();
  // Until it is rendered the event still has its renderer: not empty.
  return renderDone_.load(std::memory_order_acquire) && rendered_.empty();
}

}  // namespace zq::agents::proto::mysql

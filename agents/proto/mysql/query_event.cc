#include "agents/proto/mysql/query_event.h"

#include <new>
#include <utility>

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

namespace {

// Empties `s` for reuse; a buffer grown beyond `keep` bytes is given up.
template <class S>
void emptyKeeping(S& s, size_t keep) {
  if (s.capacity() > keep) {
    S().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace

void QueryEvent::TakeText(std::string& s) {
  if (s.empty()) {
    text = SharedText();
    return;
  }
  // Someone may still share the old bytes (a copy of `text`): then they
  // stay theirs.
  if (!textStore_ || textStore_.use_count() != 1) textStore_ = std::make_shared<std::string>();
  textStore_->swap(s);
  text = SharedText(std::shared_ptr<const std::string>(textStore_));
}

void QueryEvent::Recycle() {
  std::string keptDigest = std::move(digest), keptVerb = std::move(verb), keptRendered = std::move(rendered_);
  std::vector<Tag> keptTags = std::move(tags);
  std::shared_ptr<std::string> keptStore = std::move(textStore_);
  // A fresh value in place resets every field, those added later included.
  this->~QueryEvent();
  new (this) QueryEvent();
  emptyKeeping(keptDigest, kKeptCapacity);
  emptyKeeping(keptVerb, kKeptCapacity);
  emptyKeeping(keptRendered, kKeptCapacity);
  if (keptTags.capacity() > 64) {
    std::vector<Tag>().swap(keptTags);
  } else {
    keptTags.clear();
  }
  digest = std::move(keptDigest);
  verb = std::move(keptVerb);
  rendered_ = std::move(keptRendered);
  tags = std::move(keptTags);
  if (keptStore && keptStore.use_count() == 1) {
    emptyKeeping(*keptStore, kKeptCapacity);
    textStore_ = std::move(keptStore);
  }
}

bool QueryEvent::TextIsEmpty() const {
  if (!lazy_) return text.empty();
  // Until it is rendered the event still has its renderer: not empty.
  return renderDone_.load(std::memory_order_acquire) && rendered_.empty();
}

}  // namespace zq::agents::proto::mysql

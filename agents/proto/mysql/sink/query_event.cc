#include "agents/proto/mysql/sink/query_event.h"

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
  if (!lazy_.on) return text.str();
  std::call_once(lazy_.once, [this] {
    lazy_.rendered = lazy_.renderer->String();
    lazy_.renderer.reset();  // the parameter bytes are no longer needed
    lazy_.done.store(true, std::memory_order_release);
  });
  return lazy_.rendered;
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

EventIdentity EventIdentity::None() {
  static const SharedText kNone;
  return {kNone, kNone, kNone};
}

void QueryEvent::TakeText(std::string& s) {
  if (s.empty()) {
    text = SharedText();
    return;
  }
  if (textStorePrivate()) {
    // The event is not shared yet, and neither are the buffer's bytes.
    textStore_->swap(s);
    return;
  }
  // Someone may still share the old bytes (a copy of `text`): then they
  // stay theirs.
  if (!textStore_ || textStore_.use_count() != 1) textStore_ = std::make_shared<std::string>();
  textStore_->swap(s);
  text = SharedText(std::shared_ptr<const std::string>(textStore_));
}

void QueryEvent::Recycle(const EventIdentity& who) {
  // Each field back to its zero, one by one (cheaper than assigning a
  // fresh value, which makes and tears down a temporary): one binding per
  // field, so a field added to QueryEventValues stops this from compiling
  // until it is reset here too.
  auto& [id, db, org, usr, act, txt, ts, dur, rows, warns, conn, errs, flg, black, trunc, slow, why] =
      static_cast<QueryEventValues&>(*this);
  id = 0;
  // Assigning a text to the same text changes no count.
  db = who.database;
  org = who.origin;
  usr = who.user;
  act = {};
  // The text buffer stays unless someone still shares its bytes; while
  // `text` alone refers to it, it stays linked, emptied.
  if (textStorePrivate()) {
    emptyKeeping(*textStore_, kKeptCapacity);
  } else {
    txt = {};
    if (textStore_ && textStore_.use_count() != 1) textStore_.reset();
    if (textStore_) emptyKeeping(*textStore_, kKeptCapacity);
  }
  ts = {};
  dur = {};
  rows = 0;
  warns = 0;
  conn = 0;
  errs = 0;
  flg = 0;
  black = trunc = slow = false;
  why = {};
  emptyKeeping(verb, kKeptCapacity);
  emptyKeeping(digest, kKeptCapacity);
  if (tags.capacity() > 64) {
    std::vector<Tag>().swap(tags);
  } else {
    tags.clear();
  }
  // A lazy text leaves its guard spent: the whole group starts afresh (the
  // once-flag cannot be reset otherwise), its rendering buffer kept.
  if (lazy_.on || lazy_.done.load(std::memory_order_relaxed)) {
    std::string rendered = std::move(lazy_.rendered);
    lazy_.~LazyText();
    new (&lazy_) LazyText();
    emptyKeeping(rendered, kKeptCapacity);
    lazy_.rendered = std::move(rendered);
  }
}

bool QueryEvent::TextIsEmpty() const {
  if (!lazy_.on) return text.empty();
  // Until it is rendered the event still has its renderer: not empty.
  return lazy_.done.load(std::memory_order_acquire) && lazy_.rendered.empty();
}

}  // namespace zq::agents::proto::mysql

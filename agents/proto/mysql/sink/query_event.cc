#include "agents/proto/mysql/sink/query_event.h"

#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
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

// The text buffer with its holders' count and the room for the control
// block of the shared pointer `text` is made of. `holders` is 1 for the
// event and 1 more while any copy of `text` lives; whoever takes it to
// zero frees the box (the event when it goes first, or the last copy's
// release, on whichever thread). The release that makes it 1 again is the
// last copy's: reading 1 with an acquire orders every holder's reads of
// the bytes before the event's next write to them.
struct QueryEvent::TextBox {
  std::string bytes;
  std::atomic<int> holders{1};
  alignas(std::max_align_t) unsigned char block[64];
};

namespace {

// The bytes live in the box: nothing to delete when the last copy goes.
struct KeepBytes {
  void operator()(const std::string*) const noexcept {}
};

}  // namespace

// Places the control block of `text` in its box, and lets go of the box's
// `text` share once the standard library is done with the block (after the
// last copy's release, on that copy's thread).
template <class T>
struct TextBoxAllocator {
  using value_type = T;
  QueryEvent::TextBox* box;

  explicit TextBoxAllocator(QueryEvent::TextBox* b) : box(b) {}
  template <class U>
  TextBoxAllocator(const TextBoxAllocator<U>& o) : box(o.box) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    static_assert(sizeof(T) <= sizeof(QueryEvent::TextBox::block), "control block does not fit the box");
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(box->block);
  }
  void deallocate(T*, size_t) noexcept {
    if (box->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box;
  }

  template <class U>
  bool operator==(const TextBoxAllocator<U>& o) const { return box == o.box; }
};

QueryEvent::~QueryEvent() {
  text = {};
  dropTextBox();
}

bool QueryEvent::textBoxIsOurs() const {
  return textBox_ != nullptr && textBox_->holders.load(std::memory_order_acquire) == 1;
}

void QueryEvent::dropTextBox() {
  if (textBox_ == nullptr) return;
  if (textBox_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete textBox_;
  textBox_ = nullptr;
}

void QueryEvent::TakeText(std::string& s) {
  // The event's own share goes first: if no copy was made, the box is the
  // event's alone again.
  text = SharedText();
  if (s.empty()) return;
  if (!textBoxIsOurs()) {
    // Someone still holds the old bytes (a copy of `text`): they stay
    // theirs, and the box is theirs to free.
    dropTextBox();
    textBox_ = new TextBox;
  }
  textBox_->bytes.swap(s);
  // Nobody else can see the box until `text` is made: a plain store.
  textBox_->holders.store(2, std::memory_order_relaxed);
  text = SharedText(std::shared_ptr<const std::string>(&textBox_->bytes, KeepBytes{},
                                                       TextBoxAllocator<std::string>(textBox_)));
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
  // The text buffer stays unless someone still shares its bytes.
  txt = {};
  if (textBoxIsOurs()) {
    emptyKeeping(textBox_->bytes, kKeptCapacity);
  } else {
    dropTextBox();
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

size_t QueryEvent::ReleaseBuffers(size_t keep) {
  const auto release = [keep](auto& buffer, size_t capacity) {
    if (capacity <= keep) return capacity;
    std::remove_reference_t<decltype(buffer)>().swap(buffer);
    return size_t(0);
  };
  size_t bytes = release(verb, verb.capacity()) + release(digest, digest.capacity());
  bytes += release(tags, tags.capacity() * sizeof(Tag));
  // A text box within the bound stays linked until the event is recycled
  // on its taking thread (which then finds it in its cache); a larger one
  // goes now, to whoever still holds a copy of the text.
  if (textBox_ != nullptr) {
    const size_t capacity = textBox_->bytes.capacity();
    if (capacity <= keep) {
      bytes += sizeof(TextBox) + capacity;
    } else {
      text = {};
      dropTextBox();
    }
  }
  if (lazy_.renderer) lazy_.renderer.reset();
  bytes += release(lazy_.rendered, lazy_.rendered.capacity());
  return bytes;
}

bool QueryEvent::TextIsEmpty() const {
  if (!lazy_.on) return text.empty();
  // Until it is rendered the event still has its renderer: not empty.
  return lazy_.done.load(std::memory_order_acquire) && lazy_.rendered.empty();
}

}  // namespace zq::agents::proto::mysql

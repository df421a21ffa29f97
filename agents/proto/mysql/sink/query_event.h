// The MySQL query event record: the only implementation of query::QueryEvent.
//
// Contract: the decoder fills the public fields on the connection's task,
// wraps the record in a shared pointer to const and sends it; nobody
// writes a field afterwards. The one later change is the lazily rendered
// text: when a renderer was set (SetUncookedText), the first Text() call renders it (at
// most once, whichever thread comes first; others wait and see the same
// text) and drops the renderer. Identity texts are SharedText, so an event
// refers to the connection's strings instead of copying them; the tags and
// the text belong to the event alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/proto/mysql/codec/statement/renderer.h"
#include "agents/proto/query/query_event.h"
#include "agents/proto/query/shared_text.h"

namespace zq::agents::proto::mysql {

using query::SharedText;
using query::Tag;
using query::Time;

// Server status bits kept on an event (SERVER_QUERY_NO_GOOD_INDEX_USED,
// SERVER_QUERY_NO_INDEX_USED, SERVER_QUERY_WAS_SLOW).
inline constexpr uint16_t kStatusNoGoodIndexUsed = 0x0010;
inline constexpr uint16_t kStatusNoIndexUsed = 0x0020;
inline constexpr uint16_t kStatusQueryWasSlow = 0x0800;
inline constexpr uint16_t kEventStatusMask = 0x0830;

// The fields a recycled event gets back at their zero value (each one's
// default): every field goes here unless it keeps a buffer for the next
// event (QueryEventBuffers), and Recycle resets it.
struct QueryEventValues {
  uint64_t query = 0;
  SharedText database;
  SharedText origin;
  SharedText user;
  SharedText action;
  SharedText text;
  Time timestamp{};
  std::chrono::nanoseconds duration{0};
  uint64_t affectedRows = 0;
  uint32_t warnings = 0;
  uint32_t connectionId = 0;
  uint16_t errors = 0;
  uint16_t flags = 0;  // server status bits & kEventStatusMask
  bool blacklist = false;
  bool truncated = false;
  // Slow by its duration alone (a Vitess sibling agent: a second or more);
  // set when the event is finished.
  bool slowByDuration = false;
  SharedText textEmptyReason;
};

// The fields a recycled event empties but keeps the capacity of.
struct QueryEventBuffers {
  std::string verb;
  std::string digest;
  std::vector<Tag> tags;
};

// Whom an event names, given when it is recycled: an event that named the
// same texts before keeps them without touching their reference counts.
struct EventIdentity {
  const SharedText& database;
  const SharedText& origin;
  const SharedText& user;
  // No one: every text empty.
  static EventIdentity None();
};

class QueryEvent final : public query::QueryEvent, public QueryEventValues, public QueryEventBuffers {
 public:
  QueryEvent() = default;
  ~QueryEvent() override;
  QueryEvent(const QueryEvent&) = delete;
  QueryEvent& operator=(const QueryEvent&) = delete;

  // The lazy text; set before the event is sent. Null keeps `text` final.
  void SetUncookedText(std::unique_ptr<statement::Renderer> r) {
    lazy_.renderer = std::move(r);
    lazy_.on = lazy_.renderer != nullptr;
  }
  bool HasLazyText() const { return lazy_.on; }

  // Makes `s` the event's text without copying it: the bytes are swapped
  // into a buffer the event keeps across reuses, and `s` gets that
  // buffer's previous bytes (spare capacity for the next statement; clear
  // it before use).
  void TakeText(std::string& s);

  // Back to a new event's state naming `who`, keeping the capacity of its
  // strings (up to kKeptCapacity bytes each). Only for an event nobody
  // else refers to (see EventPool).
  static constexpr size_t kKeptCapacity = 64 * 1024;
  void Recycle(const EventIdentity& who);
  void Recycle() { Recycle(EventIdentity::None()); }

  // For an event nobody refers to any more, waiting to be recycled: lets
  // go of every buffer whose capacity is above `keep` bytes (all of them
  // for 0; the text's with the text), and of a renderer's parameter bytes.
  // Returns the bytes its buffers still keep.
  size_t ReleaseBuffers(size_t keep);

  // ---- query::QueryEvent ----
  std::string_view Action() const override { return action.view(); }
  uint64_t AffectedRows() const override { return affectedRows; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return (flags & kStatusNoGoodIndexUsed) != 0; }
  std::string ConnectionId() const override;
  std::string_view Database() const override { return database.view(); }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  std::chrono::nanoseconds Duration() const override { return duration; }
  std::string Error() const override;
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return blacklist; }
  bool IsCursorOp() const override { return false; }
  std::chrono::nanoseconds LockTime() const override { return std::chrono::nanoseconds(0); }
  bool NoIndexFlag() const override { return (flags & kStatusNoIndexUsed) != 0; }
  std::string_view Origin() const override { return origin.view(); }
  uint64_t QueryID() const override { return query; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override;
  const std::vector<Tag>& Tags() const override { return tags; }
  const std::string& Text() const override;
  std::string_view TextEmptyReason() const override { return textEmptyReason.view(); }
  bool TextIsEmpty() const override;
  Time Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user.view(); }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }

 private:
  // The first-rendering guard. `on` never changes once the event is
  // shared; `renderer` and `rendered` are written only inside the
  // once-guard; `done` (released after the write) lets TextIsEmpty look
  // without waiting for a rendering in progress.
  struct LazyText {
    bool on = false;
    std::unique_ptr<statement::Renderer> renderer;
    std::once_flag once;
    std::string rendered;
    std::atomic<bool> done{false};
  };
  mutable LazyText lazy_;
  // TakeText's buffer and who holds it: the event, and `text` with every
  // copy made of it. Its bytes are written only while the event alone
  // holds it; the last copy's release is ordered before that by the
  // holders' count (see TextBox).
  struct TextBox;
  template <class T>
  friend struct TextBoxAllocator;
  TextBox* textBox_ = nullptr;
  // Whether the event alone holds textBox_ (no `text` shares it).
  bool textBoxIsOurs() const;
  void dropTextBox();
};

}  // namespace zq::agents::proto::mysql

// PendingHint: a note for one connection, waiting for delivery. Set from
// the hint task, taken by whoever reassembles the connection; a newer note
// replaces an undelivered older one.
#pragma once

#include <atomic>
#include <memory>

#include "agents/proto/tcp/stream/connection_note.h"

namespace zq::agents::proto::tcp::stream {

class PendingHint {
 public:
  PendingHint() = default;
  PendingHint(const PendingHint&) = delete;
  PendingHint& operator=(const PendingHint&) = delete;
  ~PendingHint() { delete slot_.load(std::memory_order_acquire); }

  void Store(ConnectionNotePtr note) {
    delete slot_.exchange(new ConnectionNotePtr(std::move(note)), std::memory_order_acq_rel);
  }
  // The note waiting, or null. Every segment asks, and a note is rare: a
  // plain load answers the usual "none" without the locked exchange (a
  // note stored meanwhile is taken by the next segment, as if it had come
  // a moment later).
  ConnectionNotePtr Take() {
    if (slot_.load(std::memory_order_relaxed) == nullptr) return nullptr;
    std::unique_ptr<ConnectionNotePtr> box(slot_.exchange(nullptr, std::memory_order_acq_rel));
    return box ? std::move(*box) : nullptr;
  }
  bool Pending() const { return slot_.load(std::memory_order_acquire) != nullptr; }

 private:
  std::atomic<ConnectionNotePtr*> slot_{nullptr};
};

}  // namespace zq::agents::proto::tcp::stream

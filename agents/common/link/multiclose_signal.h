// MulticloseSignal: a stop or restart signal that several parties may
// close; only the first close acts, later ones do nothing.
//
// Ch() is the event to wait or select on; it is set by the first Close().
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/sync/event.h"

namespace zq::agents::common {

class MulticloseSignal {
 public:
  explicit MulticloseSignal(std::string name) : name_(std::move(name)) {}
  MulticloseSignal(const MulticloseSignal&) = delete;
  MulticloseSignal& operator=(const MulticloseSignal&) = delete;

  // True for the call that closed it.
  bool Close() {
    if (exiting_.fetch_add(1, std::memory_order_acq_rel) != 0) return false;
    ch_.Fire();
    return true;
  }
  bool Closed() const { return ch_.IsSet(); }
  const core::sync::Event& Ch() const { return ch_; }
  const std::string& Name() const { return name_; }

 private:
  core::sync::Event ch_;
  std::atomic<uint32_t> exiting_{0};
  const std::string name_;
};

}  // namespace zq::agents::common

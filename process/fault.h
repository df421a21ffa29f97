// Fault: the one exception type for programming faults. It records the
// stack of the throwing thread when constructed, so whoever catches it (the
// fault-tolerant runner, a capture loop's own boundary, the process's last
// resort) can log where it came from.
//
// Contract:
// - Fault(text): what() is the text; stack() is the symbolised stack of the
//   constructing thread, one frame a line (symbolised lazily, on first use).
// - CatchFault(body): the fault boundary of a task. Runs body; returns the
//   fault that escaped it, or nothing when it returned normally. Any other
//   exception is turned into a Fault with its what() text (its stack is the
//   boundary's, the thrower's is gone by then).
// - CurrentStack(): the calling thread's stack as text, for logging.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zq::process {

class Fault : public std::exception {
 public:
  explicit Fault(std::string text);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  const std::string& stack() const;

 private:
  struct Frames;
  std::string text_;
  std::shared_ptr<Frames> frames_;  // shared: exceptions are copied around
};

// The fault in flight. Call only inside a catch block.
Fault CurrentFault();

std::string CurrentStack();

template <class F>
std::optional<Fault> CatchFault(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    return CurrentFault();
  }
  return std::nullopt;
}

}  // namespace zq::process

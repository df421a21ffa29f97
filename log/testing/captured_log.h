// CapturedLog: for a test's lifetime, the process log goes to memory (no
// date, no source marks) so tests can check exact lines, and wait (bounded)
// for a line that another task writes.
//
// The lines live in shared state: a replaced writer is never destroyed, so
// a late line of a task that outlives the test may still reach it. When the
// capture ends, standard error becomes the log again, at level info.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/process_logger.h"

namespace zq::log::testing {

class CapturedLog {
 public:
  explicit CapturedLog(int level = kInfo) : lines_(std::make_shared<Store>()) {
    ReplaceLogger(std::make_unique<processLogger>(std::make_unique<Sink>(lines_),
                                                  Marks{.dateTime = false, .source = false}));
    SetLevel(level);
  }
  ~CapturedLog() {
    ReplaceLogger(std::make_unique<processLogger>(std::make_unique<StderrSink>(), Marks{}));
    SetLevel(kInfo);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Every line so far, without its '\n'.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(lines_->mu);
    return lines_->lines;
  }
  // Lines containing `part`.
  std::vector<std::string> Grep(const std::string& part) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t Count(const std::string& part) const { return Grep(part).size(); }
  // Waits until a line contains `part`, at most `timeout`; true when one does.
  bool WaitFor(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Count(part) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // All lines as one text, '\n' after each: for failure messages.
  std::string Text() const {
    std::string out;
    for (auto& l : Lines()) out += l + "\n";
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(lines_->mu);
    lines_->lines.clear();
  }

 private:
  struct Store {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  class Sink final : public log::Sink {
   public:
    explicit Sink(std::shared_ptr<Store> l) : l_(std::move(l)) {}
    void WriteLine(std::string_view line) override {
      std::lock_guard<std::mutex> lock(l_->mu);
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      l_->lines.push_back(std::move(s));
    }

   private:
    std::shared_ptr<Store> l_;
  };
  std::shared_ptr<Store> lines_;
};

}  // namespace zq::log::testing

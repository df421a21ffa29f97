// CapturedLog: for a test's lifetime, the process log goes to memory (no
// date, no source marks) so tests can check exact lines.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/process_logger.h"

namespace zq::agents::checkin::testing {

class CapturedLog {
 public:
  explicit CapturedLog(int level = log::kInfo) : lines_(std::make_shared<Store>()) {
    log::ReplaceLogger(std::make_unique<log::processLogger>(std::make_unique<Sink>(lines_),
                                                            log::Marks{.dateTime = false, .source = false}));
    log::SetLevel(level);
  }
  ~CapturedLog() { log::SetLevel(log::kInfo); }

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

}  // namespace zq::agents::checkin::testing

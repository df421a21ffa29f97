#include "core/aggregator/logger.h"

#include "core/sync/exit.h"
#include "log/log.h"

namespace zq::core::aggregator {

namespace {

class RawLogger final : public Logger {
 public:
  void Print(std::string_view line) override { log::WriteRaw(line); }
  [[noreturn]] void Fatal(std::string_view line) override {
    log::WriteRaw(line);
    sync::ExitProcess(1);
  }
};

}  // namespace

Logger& RawProcessLogger() {
  static auto* logger = new RawLogger();  // never destroyed: tasks outlive main
  return *logger;
}

}  // namespace zq::core::aggregator

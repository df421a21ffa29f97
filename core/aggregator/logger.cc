/*
 * Supplies the process line logger: Print writes raw, and Fatal writes and then exits with status
 * 1; the one instance is made on first call and never freed.
 */
#include "core/aggregator/logger.h"

#include "log/log.h"
#include "process/exit.h"

namespace zq::core::aggregator {

namespace {

class RawLogger final : public Logger {
 public:
  void Print(std::string_view line) override { log::WriteRaw(line); }
  [[noreturn]] void Fatal(std::string_view line) override {
    log::WriteRaw(line);
    process::ExitProcess(1);
  }
};

}  // namespace

Logger& RawProcessLogger() {
  static auto* logger = new RawLogger();  // never destroyed: tasks outlive main
  return *logger;
}

}  // namespace zq::core::aggregator

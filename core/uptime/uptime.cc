#include "core/uptime/uptime.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/sync/task.h"

namespace zq::core::uptime {

namespace {

std::atomic<uint32_t> g_seconds{1};

}  // namespace

uint32_t GetUptimeSeconds() { return g_seconds.load(std::memory_order_relaxed); }

void StartUptimeTask(sync::Clock& clock) {
  static std::once_flag once;
  std::call_once(once, [&clock] {
    // The ticker is armed here, not in the task, so that time counts from
    // this call.
    auto ticker = std::make_shared<sync::Timer>(clock.NewTicker(std::chrono::seconds(1)));
    sync::StartTask("uptime", [ticker] {
      ticker->C().recv();  // the first tick is dropped: the counter starts at 1
      while (ticker->C().recv()) g_seconds.fetch_add(1, std::memory_order_relaxed);
    });
  });
}

}  // namespace zq::core::uptime

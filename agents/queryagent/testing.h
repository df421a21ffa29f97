// Test helpers for the statistics tasks: a task body on its own thread,
// queues drained before a tick, and samples read back by metric name.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "agents/queryagent/stats_task.h"
#include "core/sync/chan.h"

namespace zq::agents::queryagent::testing {

using namespace std::chrono_literals;

inline const Tick kTick0{std::chrono::seconds(1'700'000'000)};

// Waits (at most 10 s) until the task has taken every queued item.
template <class Q>
bool WaitDrained(const Q& q) {
  for (int i = 0; i < 10000 && q.size() > 0; ++i) std::this_thread::sleep_for(1ms);
  return q.size() == 0;
}

inline std::optional<core::telemetry::Sample> NextSample(StatsQueue& stats) { return stats.recv_for(10s); }

// The value of a point, or nullopt when the sample has none of that name.
inline std::optional<double> Value(const core::telemetry::Sample& s, const std::string& name) {
  auto it = s.Points.find(name);
  if (it == s.Points.end()) return std::nullopt;
  return it->second.Value;
}

inline uint8_t Type(const core::telemetry::Sample& s, const std::string& name) {
  auto it = s.Points.find(name);
  return it == s.Points.end() ? 0 : it->second.Type;
}

// A task body on its own thread, joined when the runner goes.
class TaskThread {
 public:
  explicit TaskThread(std::function<void()> body) : thread_(std::move(body)) {}
  ~TaskThread() {
    if (thread_.joinable()) thread_.join();
  }
  void Join() { thread_.join(); }

 private:
  std::thread thread_;
};

}  // namespace zq::agents::queryagent::testing

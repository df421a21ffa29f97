/*
 * Keeps one process-wide time point under a mutex. SetCheckPoint stores the clock's time, and
 * IsAlive compares the time elapsed since then with kAliveSeconds.
 */
#include "agents/dbstatus/dbstatus.h"

#include <chrono>
#include <mutex>

namespace zq::agents::dbstatus {

namespace {

std::mutex mu;
core::sync::Clock::TimePoint lastCheckPoint;  // guarded by mu; zero time at first

}  // namespace

void SetCheckPoint(const core::sync::Clock& clock) {
  // The clock is read before locking, so the lock covers only the store.
  const auto now = clock.Now();
  std::lock_guard<std::mutex> lock(mu);
  lastCheckPoint = now;
}

bool IsAlive(const core::sync::Clock& clock) {
  const auto now = clock.Now();
  std::lock_guard<std::mutex> lock(mu);
  // The zero time means no checkpoint has been set yet, so the answer is not alive.
  if (lastCheckPoint == core::sync::Clock::TimePoint{}) return false;
  // The comparison is strict: exactly 15.0 s after the checkpoint is no longer alive.
  return std::chrono::duration<double>(now - lastCheckPoint).count() < kAliveSeconds;
}

void ResetForTest() {
  std::lock_guard<std::mutex> lock(mu);
  lastCheckPoint = {};
}

}  // namespace zq::agents::dbstatus

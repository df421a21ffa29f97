/*
 * Builds each log line outside the lock and hands it whole to the sink under the writer's timed
 * mutex. The process writer is reached through an atomic pointer. CurrentLogger creates a standard
 * error writer on first use with double-checked locking. ReplaceLogger swaps in a new writer,
 * while every installed writer stays owned by a heap list that is never freed, so a thread holding
 * an old reference can finish its line.
 */
#include "log/process_logger.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>
#include <string>

namespace zq::log {

void StderrSink::WriteLine(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(2, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

processLogger::processLogger(std::unique_ptr<Sink> sink, Marks marks)
    : sink_(std::move(sink)), dateTime_(marks.dateTime), source_(marks.source) {}

Marks processLogger::marks() const {
  return Marks{dateTime_.load(std::memory_order_relaxed), source_.load(std::memory_order_relaxed)};
}

namespace {

std::string_view BaseName(const char* path) {
  std::string_view p(path);
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

void processLogger::Output(const SourceLocation* loc, std::string_view text) {
  // Date, location, text and newline are assembled before the lock is taken, keeping the locked
  // section to the sink write alone.
  fmt::memory_buffer line;
  if (dateTime_.load(std::memory_order_relaxed)) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm;
    // Local time here, unlike the UTC minute used in log file backup names.
    localtime_r(&now.tv_sec, &tm);
    fmt::format_to(std::back_inserter(line), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec);
  }
  // A null loc gives no location even with the source mark on.
  if (loc != nullptr && source_.load(std::memory_order_relaxed)) {
    fmt::format_to(std::back_inserter(line), "{}:{}: ", BaseName(loc->file_name()), loc->line());
  }
  line.append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  std::lock_guard<std::timed_mutex> lock(mu_);
  sink_->WriteLine(std::string_view(line.data(), line.size()));
}

void processLogger::OutputUnchanged(std::string_view text) {
  std::lock_guard<std::timed_mutex> lock(mu_);
  // A text already ending in '\n' is passed through without a copy.
  if (!text.empty() && text.back() == '\n') {
    sink_->WriteLine(text);
    return;
  }
  std::string line(text);
  line.push_back('\n');
  sink_->WriteLine(line);
}

void processLogger::Flush() {
  // Taking the lock waits for a line in progress; after a second the flush goes ahead anyway, so a
  // stuck sink cannot hold up exit.
  if (mu_.try_lock_for(std::chrono::seconds(1))) mu_.unlock();
  fflush(stdout);
  fflush(stderr);
}

namespace {

std::mutex g_replace_mu;
constinit std::atomic<processLogger*> g_current{nullptr};

// Every writer ever installed, kept so that a thread still inside an old one
// stays safe and so that they stay reachable (no leak reports).
std::vector<std::unique_ptr<processLogger>>& Installed() {
  // Allocated and never deleted, so the writers are not destroyed during static destruction while
  // other threads may still log.
  static auto* all = new std::vector<std::unique_ptr<processLogger>>();
  return *all;
}

}  // namespace

processLogger& CurrentLogger() {
  // The acquire load pairs with the release stores, so a writer seen here is fully built.
  processLogger* p = g_current.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  std::lock_guard<std::mutex> lock(g_replace_mu);
  // Checked again under the lock, so two first callers create only one default writer.
  p = g_current.load(std::memory_order_acquire);
  if (p == nullptr) {
    Installed().push_back(std::make_unique<processLogger>(std::make_unique<StderrSink>(), Marks{}));
    p = Installed().back().get();
    g_current.store(p, std::memory_order_release);
  }
  return *p;
}

void ReplaceLogger(std::unique_ptr<processLogger> next) {
  CurrentLogger();  // the default exists first, so it cannot be installed over us
  std::lock_guard<std::mutex> lock(g_replace_mu);
  processLogger* p = next.get();
  Installed().push_back(std::move(next));
  g_current.store(p, std::memory_order_release);
}

}  // namespace zq::log

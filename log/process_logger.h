// processLogger: the one line writer behind all logging.
//
// It prefixes each line with the local date and time ("2024/03/05 14:07:09 ")
// when that mark is on and with the caller's "file.cc:LINE: " when the
// source mark is on, adds a newline when the text lacks one, and hands the
// whole line to its sink in one write under its own lock, so lines from
// different threads never interleave.
//
// Writers are replaced whole (UseLogfile, UseSyslog) and never destroyed
// once installed: a thread may still be inside the old one.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "log/source_location.h"

namespace zq::log {

// Where finished lines go. WriteLine is called under the writer's lock with
// one complete line ending in '\n'.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// Writes to descriptor 2, retrying short writes.
class StderrSink : public Sink {
 public:
  void WriteLine(std::string_view line) override;
};

struct Marks {
  bool dateTime = true;
  bool source = false;
};

class processLogger {
 public:
  processLogger(std::unique_ptr<Sink> sink, Marks marks);
  processLogger(const processLogger&) = delete;
  processLogger& operator=(const processLogger&) = delete;

  // Writes one line: marks, then `text`, then '\n' when missing. `loc` is
  // the caller's location, or null for lines that have none.
  void Output(const SourceLocation* loc, std::string_view text);
  // Writes `text` as it is, without marks ('\n' added when missing): lines
  // of another program that go to the log output unchanged.
  void OutputUnchanged(std::string_view text);

  // Waits (at most a second) for a line being written to finish, then
  // flushes the stdio streams; for the exit path.
  void Flush();

  Marks marks() const;
  void SetDateTime(bool on) { dateTime_.store(on, std::memory_order_relaxed); }
  void SetSource(bool on) { source_.store(on, std::memory_order_relaxed); }

 private:
  std::timed_mutex mu_;
  std::unique_ptr<Sink> sink_;  // guarded by mu_
  std::atomic<bool> dateTime_;
  std::atomic<bool> source_;
};

// The current process writer (standard error until replaced).
processLogger& CurrentLogger();
// Installs `next` as the process writer; the previous one stays alive.
void ReplaceLogger(std::unique_ptr<processLogger> next);

}  // namespace zq::log

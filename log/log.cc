#include "log/log.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>

#include "log/process_logger.h"
#include "process/exit.h"

namespace zq::log {

namespace internal {

constinit std::atomic<int> g_level{kInfo};

namespace {

std::mutex g_level_mu;

// getpid is a system call; every line at INFO and up needs it, so it is
// kept, and renewed in a forked child.
std::atomic<pid_t> g_pid{0};

void ResetPid() { g_pid.store(::getpid(), std::memory_order_relaxed); }

pid_t Pid() {
  pid_t p = g_pid.load(std::memory_order_relaxed);
  if (p == 0) {
    static const bool registered = (pthread_atfork(nullptr, nullptr, &ResetPid), true);
    (void)registered;
    ResetPid();
    p = g_pid.load(std::memory_order_relaxed);
  }
  return p;
}

// "[TAG] " or "[TAG] pid[PID] ": the pid part appears from process level
// INFO up, whatever the level of the line itself.
void AppendTag(fmt::memory_buffer& out, LogLevel level) {
  if (g_level.load(std::memory_order_relaxed) < kInfo) {
    fmt::format_to(std::back_inserter(out), "[{}] ", String(level));
  } else {
    fmt::format_to(std::back_inserter(out), "[{}] pid[{}] ", String(level), Pid());
  }
}

void Emit(const SourceLocation& loc, const fmt::memory_buffer& text) {
  CurrentLogger().Output(&loc, std::string_view(text.data(), text.size()));
}

}  // namespace

void Vwrite(LogLevel level, const SourceLocation& loc, fmt::string_view format,
            fmt::format_args args) {
  fmt::memory_buffer text;
  AppendTag(text, level);
  fmt::vformat_to(std::back_inserter(text), format, args);
  Emit(loc, text);
}

void WriteValues(LogLevel level, const SourceLocation& loc, const Value* values,
                 size_t count, Join join) {
  fmt::memory_buffer text;
  AppendTag(text, level);
  for (size_t i = 0; i < count; ++i) {
    const Value& v = values[i];
    if (i > 0 && (join == Join::kLn || (!v.is_text && !values[i - 1].is_text))) {
      text.push_back(' ');
    }
    if (v.is_text) {
      text.append(v.text);
    } else {
      v.append(text, v.ptr);
    }
  }
  if (join == Join::kLn) text.push_back('\n');
  Emit(loc, text);
}

void Die() { process::ExitProcess(1); }

namespace {

// Lines are written unbuffered; the flush at exit only lets a line that
// another thread is writing finish.
void FlushAtExit() { CurrentLogger().Flush(); }

[[maybe_unused]] const bool g_flush_registered =
    (process::SetExitFlushHook(&FlushAtExit), true);

}  // namespace

}  // namespace internal

void SetLevel(int level) {
  if (level < kDisabled) level = kDisabled;
  if (level > kSource) level = kSource;
  std::lock_guard<std::mutex> lock(internal::g_level_mu);
  const bool source = level == kSource;
  internal::g_level.store(source ? kDebug : level, std::memory_order_relaxed);
  CurrentLogger().SetSource(source);
}

int Level() { return internal::g_level.load(std::memory_order_relaxed); }

void WriteRaw(std::string_view text) { CurrentLogger().Output(nullptr, text); }
void WriteUnchanged(std::string_view text) { CurrentLogger().OutputUnchanged(text); }

void Debugln(SourceLocation loc) {
  if (internal::On(kDebug)) internal::WriteValues(kDebug, loc, nullptr, 0, internal::Join::kLn);
}
void Println(SourceLocation loc) {
  if (internal::On(kInfo)) internal::WriteValues(kInfo, loc, nullptr, 0, internal::Join::kLn);
}
void Warnln(SourceLocation loc) {
  if (internal::On(kWarn)) internal::WriteValues(kWarn, loc, nullptr, 0, internal::Join::kLn);
}
void Fatalln(SourceLocation loc) {
  if (internal::On(kFatal)) internal::WriteValues(kFatal, loc, nullptr, 0, internal::Join::kLn);
  internal::Die();
}

}  // namespace zq::log

/*
 * Writes CSV records to an append-only file. Open checks the path and wraps the descriptor. Write
 * encodes fields through AppendCsvField into a locked buffer, and FlushLocked writes the buffer
 * out once it fills, on Flush, on each tick of RunQueryLogFlush and on destruction. A failed write
 * empties the buffer and bumps the counter that WriteFailures reads.
 */
#include "agents/dbagent/query_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"

namespace zq::agents::dbagent {

absl::StatusOr<std::shared_ptr<QueryLog>> QueryLog::Open(const std::string& path, int64_t bufferSize) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
  if (fd < 0) return absl::ErrnoToStatus(errno, "open " + path);
  struct stat st {};
  // fstat runs on the opened descriptor, so the type check applies to the file actually opened
  // rather than to whatever the path names now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return absl::FailedPreconditionError("open " + path + ": not a regular file");
  }
  // O_NONBLOCK only kept a planted fifo from holding up the open.
  ::fcntl(fd, F_SETFL, O_APPEND);
  // A zero or negative size, as in Open(path, 0), gives the 4096-byte default.
  size_t size = bufferSize < 1 ? kDefaultQueryLogBuffer : static_cast<size_t>(bufferSize);
  return std::shared_ptr<QueryLog>(new QueryLog(fd, size));
}

QueryLog::~QueryLog() {
  Flush();
  ::close(fd_);
}

void AppendCsvField(std::string& out, std::string_view field) {
  // Example: a,b is written inside quotes as "a,b", and a field with a quote, such as say "hi",
  // has each quote doubled inside the quotes.
  bool quote = !field.empty() && (field.front() == ' ' || field.front() == '\t');
  for (char c : field) {
    if (c == ',' || c == '"' || c == '\n' || c == '\r') {
      quote = true;
      break;
    }
  }
  if (!quote) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

bool QueryLog::Write(const std::vector<std::string_view>& fields) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) buf_.push_back(',');
    AppendCsvField(buf_, fields[i]);
  }
  buf_.push_back('\n');
  // A record can push the buffer past bufferSize_; below that size, Write returns true without any
  // I/O.
  if (buf_.size() < bufferSize_) return true;
  return FlushLocked();
}

bool QueryLog::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  return FlushLocked();
}

bool QueryLog::FlushLocked() {
  size_t done = 0;
  while (done < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 counts as ENOSPC, so the loop cannot spin without progress.
      int err = n < 0 ? errno : ENOSPC;
      ++failures_;
      if (failures_ == 1) {
        log::Warnf("query log write failed: {}", std::strerror(err));
      } else {
        log::Debugf("query log write failed: {} ({} failures)", std::strerror(err), failures_);
      }
      // Bytes already written stay in the file; only the unwritten rest of the buffer is dropped.
      buf_.clear();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  buf_.clear();
  return true;
}

uint64_t QueryLog::WriteFailures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failures_;
}

std::string TimeText(proto::query::Time t) {
  auto ns = t.time_since_epoch().count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  // Division truncates toward zero: for -1 ns, secs is 0 and frac is -1, which the fix-up turns
  // into secs -1 and frac 999999999.
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (frac != 0) {
    char f[16];
    snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  // A tm_gmtoff of -18000 gives absOff 18000 and the text -0500.
  int absOff = static_cast<int>(std::labs(off) % 86400);
  char zone[16];
  snprintf(zone, sizeof zone, " %c%02d%02d ", off < 0 ? '-' : '+', absOff / 3600, (absOff % 3600) / 60);
  out += zone;
  out += tm.tm_zone != nullptr ? tm.tm_zone : "";
  return out;
}

namespace {
std::mutex g_mu;
std::shared_ptr<QueryLog> g_log;  // guarded by g_mu
}  // namespace

std::shared_ptr<QueryLog> ProcessQueryLog() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_log;
}

void SetProcessQueryLog(std::shared_ptr<QueryLog> log) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_log = std::move(log);
}

void RunQueryLogFlush(QueryLog& log, core::varadede::TickChan& ticks) {
  while (ticks.recv()) log.Flush();
}

}  // namespace zq::agents::dbagent

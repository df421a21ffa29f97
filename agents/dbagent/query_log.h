// QueryLog: the CSV log of newly seen query families, one record per
// family: time stamp, query id, digest text, query text.
//
// Contract:
// - Open creates the file with mode 0640 when missing and appends to it.
//   It refuses to follow a symbolic link at the path (another user could
//   plant one to make the agent write elsewhere) and anything that is not a
//   regular file.
// - Records are standard CSV (comma separator; a field holding a comma,
//   quote, carriage return or line feed, or starting with a blank, is
//   quoted with quotes doubled), kept in a buffer and written out when the
//   buffer fills and on every Flush. A failed write drops the buffered
//   records, counts the failure and is logged once at warning level
//   (afterwards at debug level); it never stops the writer.
// - Write and Flush take the writer's lock: the sampling task writes and
//   the flush task flushes once a second.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agents/proto/query/query_event.h"
#include "core/varadede/ticker.h"

namespace zq::agents::dbagent {

inline constexpr size_t kDefaultQueryLogBuffer = 4096;

class QueryLog {
 public:
  ~QueryLog();
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  // bufferSize below 1 means kDefaultQueryLogBuffer.
  static absl::StatusOr<std::shared_ptr<QueryLog>> Open(const std::string& path, int64_t bufferSize);

  // Appends one CSV record; false when a write of the buffer failed.
  bool Write(const std::vector<std::string_view>& fields);
  bool Flush();
  uint64_t WriteFailures() const;

 private:
  QueryLog(int fd, size_t bufferSize) : fd_(fd), bufferSize_(bufferSize) {}
  bool FlushLocked();

  mutable std::mutex mu_;
  int fd_;
  size_t bufferSize_;
  std::string buf_;            // guarded by mu_
  uint64_t failures_ = 0;      // guarded by mu_
};

// Appends one field in CSV form.
void AppendCsvField(std::string& out, std::string_view field);

// The default text form of a time: "2006-01-02 15:04:05.999999999 -0700 MST"
// in local time, trailing fractional zeros dropped.
std::string TimeText(proto::query::Time t);

// The process-wide query-log writer (null when there is no query log).
std::shared_ptr<QueryLog> ProcessQueryLog();
void SetProcessQueryLog(std::shared_ptr<QueryLog> log);

// The flush task's body: flushes on every tick until the tick queue closes.
void RunQueryLogFlush(QueryLog& log, core::varadede::TickChan& ticks);

}  // namespace zq::agents::dbagent

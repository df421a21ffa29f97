// The query event: one finished request/response cycle of a captured
// database connection, as the statistics side sees it.
//
// Contract: an event is immutable once it is on the query-event queue; its
// producer never touches it again. It is shared (std::shared_ptr<const>)
// by every consumer after the fan-out, so every operation is safe to call
// from several threads at once, including Text(), whose lazily rendered
// form is produced at most once. Views returned by an event stay valid as
// long as the event lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/query/tag.h"

namespace zq::agents::proto::query {

// Capture times, nanosecond resolution.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

class QueryEvent {
 public:
  virtual ~QueryEvent() = default;

  virtual std::string_view Action() const = 0;
  virtual uint64_t AffectedRows() const = 0;
  virtual std::string_view ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual std::string ConnectionId() const = 0;  // empty when unknown
  virtual std::string_view Database() const = 0;
  virtual std::string_view Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual std::chrono::nanoseconds Duration() const = 0;
  virtual std::string Error() const = 0;  // empty when the statement succeeded
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual std::chrono::nanoseconds LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual std::string_view Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual uint64_t SentRows() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual const std::vector<Tag>& Tags() const = 0;
  virtual const std::string& Text() const = 0;
  virtual std::string_view TextEmptyReason() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual Time Timestamp() const = 0;
  virtual std::string_view User() const = 0;
  virtual std::string_view Verb() const = 0;
  virtual uint32_t Warnings() const = 0;
};

// Extra per-event data of databases other than MySQL (whose events do not
// offer it); consumers test for it with dynamic_cast.
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal() = default;
  virtual std::map<std::string, std::string> Internal() const = 0;
};

using QueryEventPtr = std::shared_ptr<const QueryEvent>;

}  // namespace zq::agents::proto::query

// Filter: one step of the sample filter chain.
//
// Contract: Check(now, event, result) answers the new result for `event`
// given the result so far. `now` is the moment the sampling task checks the
// event (not the event's own time stamp); filters that count seconds use
// UnixSeconds(now). Filters keep state and belong to the sampling task
// alone: nothing here is thread-safe.
//
// The event reaches the filters as EventFacts: the fields the chain's
// filters read, read from the event once (each is a virtual call, and the
// filters of one chain would read the same few again and again), with the
// event itself for the rest (its text, its names).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "agents/queryagent/filter/result.h"
#include "core/sync/clock.h"

namespace zq::agents::queryagent::filter {

using Event = proto::query::QueryEvent;
using Time = core::sync::Clock::TimePoint;

inline uint32_t UnixSeconds(Time t) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Valid while the event lives.
struct EventFacts {
  // NOLINTNEXTLINE(google-explicit-constructor): an event is checked as its facts
  EventFacts(const Event& e)
      : event(&e),
        queryId(e.QueryID()),
        duration(e.Duration()),
        action(e.Action()),
        tags(&e.Tags()),
        warnings(e.Warnings()),
        cursorOp(e.IsCursorOp()),
        textIsEmpty(e.TextIsEmpty()),
        failed(!e.Error().empty()) {}

  const Event* event;
  uint64_t queryId;
  std::chrono::nanoseconds duration;
  std::string_view action;
  const std::vector<proto::query::Tag>* tags;
  uint32_t warnings;
  bool cursorOp;
  bool textIsEmpty;
  bool failed;  // the statement failed: Error() is not empty
};

class Filter {
 public:
  virtual ~Filter() = default;
  virtual Result Check(Time now, const EventFacts& event, Result result) = 0;
  // True for a filter an option switched off; chains leave it out.
  virtual bool IsDummy() const { return false; }
};

using FilterPtr = std::shared_ptr<Filter>;

// Stands for a filter that an option switched off.
class DummyFilter final : public Filter {
 public:
  Result Check(Time, const EventFacts&, Result result) override { return result; }
  bool IsDummy() const override { return true; }
};

}  // namespace zq::agents::queryagent::filter

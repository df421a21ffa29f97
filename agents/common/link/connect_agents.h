// ConnectAgents: the link to the sibling metrics agent over a unix stream
// socket. This agent dials and keeps redialing; on every connection it runs
// a set of handlers, each on a task of its own, and dials again once all of
// them have returned.
//
// Contract:
// - The caller makes the exit request and keeps it; firing it stops the
//   link at any moment of its life: before the body has started, while
//   dialing or waiting to redial, while connected (the connection is shut
//   down, so handlers blocked on it return) and while handlers are ending.
//   The returned completion event fires once the link has ended completely:
//   its body has left its loop and every handler task has returned.
// - An empty handler list starts nothing: the completion is already set.
// - A handler gets the connection and the connection's restart signal
//   (closed when the connection is being dropped) and answers:
//     0 drop the connection and dial again;
//     1 this handler is finished: it is not started on later connections,
//       the others go on; when none is left the link ends;
//     2 or any other value: stop the whole link.
//   A handler must return once its connection fails or the restart signal
//   closes. The connection stays valid until every handler has returned.
// - Failed dials (no socket, refused, a full backlog, a peer that is
//   neither root nor this agent's user) are retried every kRedialDelay on
//   the given clock, with the warning "error dialing connection:" on every
//   kDialWarnEvery-th failure since the start. A connection whose handlers
//   have all returned is dialed again after the same kRedialDelay, so a
//   peer that breaks every connection (a stream that cannot be decoded, a
//   hang-up) is met at that pace, not in a loop. With a check-in name the link
//   reports "Started", then "Error" on every failed dial and "OK" on every
//   successful one, and "Exited" at its end.
// - The body runs through the starter; the default runs it on a task of its
//   own under the fault-tolerant runner with its default settings, and a
//   body run again after a fault picks up where it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/link/multiclose_signal.h"
#include "agents/common/link/unix_conn.h"
#include "core/sync/clock.h"
#include "core/sync/event.h"

namespace zq::agents::common {

using CommFuncExitcode = uint8_t;
inline constexpr CommFuncExitcode kCommRedial = 0;
inline constexpr CommFuncExitcode kCommFinished = 1;
inline constexpr CommFuncExitcode kCommStop = 2;

using CommFunc = std::function<CommFuncExitcode(UnixConn& conn, const MulticloseSignal& restart)>;

// Only the dialing side is used by this agent.
enum class LinkMode { kDial };

using TaskStarter = std::function<void(std::function<void()> body)>;

// Records a task status by task name ("Started", "OK", "Error", "Exited").
using CheckinUpdate = std::function<void(const std::string& task, const std::string& status)>;

inline constexpr std::chrono::milliseconds kRedialDelay{250};
inline constexpr uint64_t kDialWarnEvery = 240;

struct LinkOptions {
  std::string Path;
  std::string CheckinName;  // empty: no check-in reports
  LinkMode Mode = LinkMode::kDial;
  TaskStarter Starter;      // empty: the default starter
  CheckinUpdate Checkin;    // empty: the process check-in table
  core::sync::Clock* Clock = nullptr;  // the process clock when null
};

std::shared_ptr<core::sync::Event> ConnectAgents(LinkOptions options,
                                                 std::shared_ptr<core::sync::Event> exitRequest,
                                                 std::vector<CommFunc> handlers);

}  // namespace zq::agents::common

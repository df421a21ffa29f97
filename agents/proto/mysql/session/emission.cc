// The resets of a connection's cycle and the emission of its query event.
#include <array>
#include <chrono>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/sink/finish_event.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/debug.h"
#include "agents/proto/mysql/sink/event_pool.h"
#include "agents/proto/mysql/query_id.h"

namespace zq::agents::proto::mysql {
namespace {

using Cmd = MySQLProtocolCommand;
using TS = MySQLTransactionState;
using DS = MySQLDecodeState;

const query::SharedText& actionText(std::string_view action) {
  // The four actions, shared by every event without a reference count:
  // their bytes are made once and never freed.
  static const std::array<query::SharedText, 4> kActions = [] {
    const auto lasting = [](const char* s) { return query::SharedText::Lasting(*new const std::string(s)); };
    return std::array<query::SharedText, 4>{lasting("query"), lasting("prepare"), lasting("execute"), lasting("close")};
  }();
  if (action == "query") return kActions[0];
  if (action == "prepare") return kActions[1];
  if (action == "execute") return kActions[2];
  if (action == "close") return kActions[3];
  static thread_local query::SharedText other;
  other = query::SharedText(std::string(action));
  return other;
}

// Empties a statement buffer for the next statement; one grown beyond what
// an event keeps is given up.
template <class Buffer>
void emptyKeeping(Buffer& b) {
  if (b.capacity() > QueryEvent::kKeptCapacity) {
    Buffer().swap(b);
  } else {
    b.clear();
  }
}

// A capture time as date, time of day with fractional seconds, zone offset
// and zone name (local time).
std::string timeText(PacketTime t) {
  const auto ns = t.time_since_epoch().count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char zone[64];
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:09d} {}", tm, ns % 1000000000, zone);
}

}  // namespace

std::string TimeText(PacketTime t) { return timeText(t); }

void MySQLConnectionState::setUnknownStatementFields() {
  queryDigest = std::string(kUnknownStatement);
  queryID = QueryIdOf(kUnknownStatement);
  queryVerb = "unknown";
  digestTruncated = false;
}

std::shared_ptr<QueryEvent> MySQLConnectionState::directEvent(PacketTime ts, uint64_t id, std::string_view action,
                                                              std::string verb) {
  auto e = std::make_shared<QueryEvent>();
  e->blacklist = blacklist;
  e->query = id;
  e->database = identity_.DatabaseText();
  e->user = identity_.UserText();
  e->origin = identity_.OriginText();
  e->action = query::SharedText(std::string(action));
  e->verb = std::move(verb);
  e->timestamp = ts;
  e->duration = std::chrono::nanoseconds(1000);
  return e;
}

void MySQLConnectionState::softResetConnection() {
  // A fresh cycle, but the statement buffers keep their capacity: the next
  // statement fills them without allocating.
  static_cast<QueryCycleValues&>(*this) = QueryCycleValues{};
  emptyKeeping(queryText);
  emptyKeeping(queryDigest);
  queryTags.clear();
  emptyKeeping(preparingText);
  queryTextEmptyReason = {};
  queryUncookedText.reset();
  clearWatermark();  // the watermark goes with the request
  // Frames held for the reply of a queued request stay for it.
  if (!zReply_.Carrying()) dropCompressedResponse();
}

void MySQLConnectionState::resetConnection() {
  context_.watermarks->MaybeSweep();
  sendEventOneShot();
  requestTimestamp = {};
  responseTimestamp = {};
  state.Idle();
  softResetConnection();
}

void MySQLConnectionState::clearConnection() {
  resetConnection();
  identity_.Clear();
  protocol_.Clear(startFlags());
  preparedStmts.Clear();
  sqlPreparedNames_.Clear();
  longData.Drop(skips_);
  skips_.ForgetAuthReplies();
}

void MySQLConnectionState::sendEventOneShot() {
  const bool qualifies =
      !eventSent && command < Cmd::kNone && queryID != 0 && requestTimestamp != PacketTime{};
  if (!qualifies) {
    if (minRuntimeSecs.load() != 0) {
      if (!eventSent) {
        Infof("sendEventOneShot: watermarked query does not qualify command={} queryID={:016x} "
                    "requestTimestamp={}",
                    CommandText(command), queryID, timeText(requestTimestamp));
      }
      clearWatermark();
    }
    return;
  }
  eventSent = true;
  // Recycled: no allocation in the steady state.
  auto e = ThreadEventPool().Take({identity_.DatabaseText(), identity_.OriginText(), identity_.UserText()});
  if (responseTimestamp != PacketTime{} && responseTimestamp > requestTimestamp) {
    e->duration = responseTimestamp - requestTimestamp;
  } else if (const uint32_t w = minRuntimeSecs.load(); w != 0) {
    e->duration = std::chrono::seconds(w);
    Infof("sendEventOneShot: latency of query {:016x} from {} (connid {}) set to watermark {}s", queryID,
                identity_.origin(), identity_.connectionId(), w);
  }
  clearWatermark();

  e->blacklist = blacklist;
  e->truncated = digestTruncated;
  e->query = queryID;
  e->action = actionText(queryAction);
  // The text and the digest move into the event, which hands back its
  // spare buffers: the reset that follows clears them anyway, and a large
  // statement is not copied again.
  e->digest.swap(queryDigest);
  queryDigest.clear();
  e->TakeText(queryText);
  queryText.clear();
  e->textEmptyReason = queryTextEmptyReason;
  e->SetUncookedText(std::move(queryUncookedText));
  e->timestamp = requestTimestamp;
  e->verb = queryVerb;  // a prepare's is "prepare" (FinishEvent)
  e->tags.swap(queryTags);
  queryTags.clear();
  e->warnings = queryWarnings();
  e->errors = queryError();
  e->flags = queryFlags();
  e->affectedRows = queryAffectedRows();
  sendEvent(std::move(e));
}

void MySQLConnectionState::sendEvent(std::shared_ptr<QueryEvent> e) {
  FinishEvent(*e, identity_.connectionId(), identity_.connectionTs(), settings());
  if (settings().IsDebugQuery(queryID)) {
    Dump("DebugQuery:");
  } else if (e->duration > settings().rtimeWarn) {
    Dump("warning rtime:");
  }
  sink_->SendQuery(std::move(e));
}

void MySQLConnectionState::Dump(std::string_view prefix) const {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  Infof("{} {} {:016x} {} {}ns {} {} {} {} {}", prefix, identity_.connectionId(), queryID, queryAction,
        (responseTimestamp - requestTimestamp).count(), timeText(requestTimestamp), timeText(responseTimestamp),
        timeText(PacketTime(now)), static_cast<int>(protocol_.handshake()), CommandText(command));
}

}  // namespace zq::agents::proto::mysql

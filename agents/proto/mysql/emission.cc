// The resets of a connection's cycle and the emission of its query event.
#include <chrono>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "agents/proto/mysql/connection_state.h"
#include "agents/proto/mysql/finish_event.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/debug.h"
#include "agents/proto/mysql/event_pool.h"

namespace zq::agents::proto::mysql {
namespace {

using Cmd = MySQLProtocolCommand;
using TS = MySQLTransactionState;
using DS = MySQLDecodeState;

const query::SharedText& actionText(const std::string& action) {
  // The four actions, shared by every event instead of one copy each.
  static const query::SharedText kQuery("query"), kPrepare("prepare"), kExecute("execute"), kClose("close");
  if (action == "query") return kQuery;
  if (action == "prepare") return kPrepare;
  if (action == "execute") return kExecute;
  if (action == "close") return kClose;
  static thread_local query::SharedText other;
  other = query::SharedText(action);
  return other;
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

void MySQLConnectionState::softResetConnection() {
  // A fresh cycle, but the statement buffers keep their capacity: the next
  // statement fills them without allocating.
  std::string text = std::move(queryText), digest = std::move(queryDigest);
  std::vector<query::Tag> tags = std::move(queryTags);
  static_cast<QueryCycle&>(*this) = QueryCycle{};
  if (text.capacity() <= QueryEvent::kKeptCapacity) queryText = std::move(text);
  if (digest.capacity() <= QueryEvent::kKeptCapacity) queryDigest = std::move(digest);
  queryText.clear();
  queryDigest.clear();
  tags.clear();
  queryTags = std::move(tags);
  clearWatermark();  // the watermark goes with the request
  // Frames held for the reply of a queued request stay for it.
  if (!zReply_.Carrying()) dropCompressedResponse();
}

void MySQLConnectionState::resetConnection() {
  context_.watermarks->MaybeSweep();
  sendEventOneShot();
  requestTimestamp = {};
  responseTimestamp = {};
  state = TS::kIdle;
  softResetConnection();
}

void MySQLConnectionState::clearConnection() {
  resetConnection();
  identity_.Clear();
  protocol_.Clear(startFlags());
  preparedStmts.Clear();
  dropLongData();
  skips_.ForgetAuthReplies();
}

void MySQLConnectionState::dropLongData() {
  // The bytes still to come of a piece are no longer kept anywhere.
  skips_.StopKeepingRequest();
  longData.Clear();
}

void MySQLConnectionState::dropLongData(uint32_t stmt) {
  if (longData.active && longData.stmt == stmt) dropLongData();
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
  auto e = ThreadEventPool().Take();  // recycled: no allocation in the steady state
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
  e->database = identity_.DatabaseText();
  e->user = identity_.UserText();
  e->action = actionText(queryAction);
  e->digest.assign(queryDigest);
  // The text moves into the event, which hands back its spare buffer: the
  // reset that follows clears it anyway, and a large statement is not
  // copied again.
  e->TakeText(queryText);
  queryText.clear();
  e->textEmptyReason = queryTextEmptyReason;
  e->SetUncookedText(std::move(queryUncookedText));
  e->timestamp = requestTimestamp;
  e->verb.assign(queryAction == "prepare" ? std::string_view("prepare") : std::string_view(queryVerb));
  e->tags.swap(queryTags);
  queryTags.clear();
  e->origin = identity_.OriginText();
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

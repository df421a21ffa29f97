// Hints of the sibling metrics agent for one connection: identity the
// login did not show, and the runtime watermark of the query in flight.
#include <cmath>
#include <limits>

#include "agents/common/metric_agent_data.h"
#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/conninfo_note.h"
#include "agents/proto/mysql/debug.h"
#include "agents/proto/mysql/query_text.h"

namespace zq::agents::proto::mysql {
namespace {

// Accepts only 1 to 20 decimal digits and returns false on a non-digit, on a value past the uint64
// range, or on zero; `out` is written even when the value is zero.
bool ParseConnid(const std::string& text, uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks `v * 10 + d <= max` without overflowing. For example, "18446744073709551616" fails
    // here on its last digit.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return v != 0;
}

// Own runtime of the request, to the nearest whole second.
int64_t RoundedSeconds(std::chrono::nanoseconds d) {
  // Rounds half away from zero, so 5.5 s counts as 6 and 2.4 s as 2.
  return static_cast<int64_t>(std::llround(static_cast<double>(d.count()) / 1e9));
}

class MySQLConninfoNote final : public tcp::stream::ConnectionNote {
 public:
  explicit MySQLConninfoNote(common::MetricAgentData hint) : hint_(std::move(hint)) {}
  // Only a MySQL connection state receives the hint; any other handler ignores the note.
  void DeliverTo(tcp::stream::TcpConnectionHandler& handler) const override {
    if (auto* state = dynamic_cast<MySQLConnectionState*>(&handler)) state->OnConninfo(hint_);
  }

 private:
  common::MetricAgentData hint_;
};

}  // namespace

tcp::stream::ConnectionNotePtr ConninfoNote(common::MetricAgentData hint) {
  return std::make_shared<const MySQLConninfoNote>(std::move(hint));
}

void MySQLConnectionState::clearWatermark() {
  minRuntimeSecs.store(0);
  // Leaves the watermark set only if this state is listed in it; resetting the value alone keeps
  // the state out of later comparisons.
  if (watermarkListed_.load(std::memory_order_acquire)) context_.watermarks->Leave(this, watermarkMember());
}

// Each call stores the seconds and replaces this state's entry in the set with a fresh snapshot of
// the request in flight.
void MySQLConnectionState::setWatermark(uint32_t secs) {
  minRuntimeSecs.store(secs);
  WatermarkView v;
  v.connectionId = identity_.connectionId();
  v.origin = identity_.origin();
  v.queryID = queryID;
  v.requestTimestamp = requestTimestamp;
  v.responseTimestamp = responseTimestamp;
  v.command = static_cast<uint8_t>(command);
  v.state = static_cast<uint8_t>(MySQLTransactionState(state));
  v.eventSent = eventSent;
  context_.watermarks->Join(this, watermarkMember(), std::move(v));
}

void MySQLConnectionState::OnConninfo(const common::MetricAgentData& hint) {
  const common::DecodedConninfo d = common::DecodeConninfo(hint);
  uint64_t hintId = 0;
  if (!ParseConnid(d.ConnectionID, hintId)) {
    Infof("OnConninfo: connid invalid [{}]=[{}]", hint.Name, hint.Value);
    return;
  }
  // Keeps only the low 32 bits, so "4294967296" becomes 0 and is dropped on the next line.
  const uint32_t id = static_cast<uint32_t>(hintId);
  if (id == 0) return;
  const std::string hintDb = d.Database.empty() ? std::string(kNullDatabase) : d.Database;

  // With no query id or no request time nothing is in flight, so the hint may rename the
  // connection outright, and any watermark entry goes.
  if (queryID == 0 || requestTimestamp == PacketTime{}) {
    // Nothing in flight: the hint names the connection as it is now.
    identity_.IdleHintApplied(id, d.User, hintDb);
    if (watermarkListed_.load(std::memory_order_acquire)) context_.watermarks->Leave(this, watermarkMember());
    return;
  }

  const auto now = context_.watermarks->clock().Now();
  // While a query runs, a lower id than the current one is ignored entirely.
  if (id < identity_.connectionId()) {
    // The hint is about an earlier connection of the same endpoint.
    Infof("OnConninfo: connid does not match {}>{}({}) origin={} queryId={}/{:016x} runtime={}s [{}]=[{}]",
          identity_.connectionId(), id, hintId, identity_.origin(), queryID, queryID,
          RoundedSeconds(now - requestTimestamp), hint.Name, hint.Value);
    return;
  }
  identity_.HintApplied(id, hintId, d.Endpoint, d.User, hintDb);

  // A runtime only counts for the very query in flight.
  if (d.QueryID == 0 || d.QueryID != queryID) return;
  const int64_t r = d.RunningTime;
  const uint32_t w = minRuntimeSecs.load();
  const auto st = static_cast<uint8_t>(MySQLTransactionState(state));
  const auto cmd = static_cast<uint8_t>(command);
  // The hint runtime must exceed 2 s and the current watermark, with state and command in the
  // shown ranges. Otherwise an existing watermark is cleared.
  if (r > 2 && r > static_cast<int64_t>(w) && st >= 1 && st <= 3 && cmd >= 1 && cmd <= 31) {
    const int64_t own = RoundedSeconds(now - requestTimestamp);
    Debugf("OnConninfo: watermark for connid={} running {:016x} queryRuntime={} metricsRuntime={} > {} queryStartTs={}",
           id, queryID, own, r, w, TimeText(requestTimestamp));
    if (own < 6) {
      clearWatermark();  // too young to tell the two runtimes apart
      return;
    }
    // Example with a hint of 30 s: an own runtime of 31 gives a difference of 1, so the watermark
    // is set to 30. At 27 the difference is exactly 3 and nothing changes. At 26 the difference is
    // 4 and the watermark is cleared.
    const int64_t diff = own > r ? own - r : r - own;
    if (diff < 3) {
      // Clamps the runtime to the uint32 range of the watermark.
      setWatermark(static_cast<uint32_t>(std::min<int64_t>(r, std::numeric_limits<uint32_t>::max())));
    } else if (diff > 3) {
      clearWatermark();  // the sibling agent sees another execution
    }
  } else if (w != 0) {
    clearWatermark();
  }
}

}  // namespace zq::agents::proto::mysql

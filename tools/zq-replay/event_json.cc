#include "tools/zq-replay/event_json.h"

#include <type_traits>
#include <typeinfo>

#include "agents/proto/mysql/sink/query_event.h"
#include "tools/zq-replay/json_line.h"

namespace zq::tools::replay {

void AppendJsonString(std::string& out, std::string_view s) {
  JsonLine line(out);
  line.Text("", s);
  line.Flush();
}

namespace {

using MySQLEvent = agents::proto::mysql::QueryEvent;

// The line of any event; for the MySQL record (a final class) every read
// is a direct, inlined one, and its numeric ids are written as they are
// rather than made into strings first.
template <class Event>
void appendEvent(JsonLine& line, const Event& e, bool withText) {
  line.Number("{\"ts\": ", e.Timestamp().time_since_epoch().count());
  line.Text(", \"origin\": ", e.Origin());
  if constexpr (std::is_same_v<Event, MySQLEvent>) {
    line.IdText(", \"conn_id\": ", e.connectionId);
  } else {
    line.Text(", \"conn_id\": ", e.ConnectionId());
  }
  line.Text(", \"user\": ", e.User());
  line.Text(", \"db\": ", e.Database());
  line.Text(", \"action\": ", e.Action());
  line.Text(", \"verb\": ", e.Verb());
  line.Text(", \"digest\": ", e.Digest());
  line.HexId(", \"query_id\": ", e.QueryID());
  line.Number(", \"duration_ns\": ", e.Duration().count());
  if constexpr (std::is_same_v<Event, MySQLEvent>) {
    line.IdText(", \"error\": ", e.errors);
  } else {
    line.Text(", \"error\": ", e.Error());
  }
  line.Number(", \"warnings\": ", e.Warnings());
  line.Number(", \"affected_rows\": ", e.AffectedRows());
  if (e.DigestIsTruncated()) {
    line.Literal(", \"truncated\": true, \"tags\": [");
  } else {
    line.Literal(", \"truncated\": false, \"tags\": [");
  }
  bool first = true;
  for (const auto& t : e.Tags()) {
    if (first) {
      line.Text("[", t.Name);
    } else {
      line.Text(", [", t.Name);
    }
    first = false;
    line.Text(", ", t.Value);
    line.Literal("]");
  }
  line.Literal("]");
  if (withText) line.Text(", \"text\": ", e.Text());
  // Why a text is missing (withheld secret, rebuild off, payload too long).
  line.Text(", \"text_empty_reason\": ", e.TextEmptyReason());
  line.Literal("}");
}

}  // namespace

void AppendEventJson(std::string& out, const agents::proto::query::QueryEvent& e, bool withText) {
  JsonLine line(out);
  // The decoder's events are all MySQL records: one comparison of type
  // identities instead of a virtual call per member.
  if (typeid(e) == typeid(MySQLEvent)) {
    appendEvent(line, static_cast<const MySQLEvent&>(e), withText);
  } else {
    appendEvent(line, e, withText);
  }
  line.Flush();
}

}  // namespace zq::tools::replay

// One query event as one JSON line, the output format of zq-replay.
//
// Contract: AppendEventJson appends a single-line JSON object (no newline)
// to `out`. Texts are written as JSON strings; bytes that are not valid
// UTF-8 become U+FFFD, so every line parses whatever the wire carried.
// With withText false the "text" member is left out and the event's lazy
// text is never rendered.
#pragma once

#include <string>
#include <string_view>

#include "agents/proto/query/query_event.h"

namespace zq::tools::replay {

void AppendJsonString(std::string& out, std::string_view s);
void AppendEventJson(std::string& out, const agents::proto::query::QueryEvent& e, bool withText);

}  // namespace zq::tools::replay

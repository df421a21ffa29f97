// The last touches every MySQL query event gets before it is sent.
//
// Contract: FinishEvent runs on the connection's task on an event that is
// not yet shared. It folds syntax errors into the "malformed query"
// family, appends the connection-id tag when configured (to the event's
// own tag list), names prepares "prepare", gives an unmeasured cycle its
// 1000 ns floor, marks it slow by duration when the sibling agent is a
// Vitess one, and stamps the connection id.
#pragma once

#include <cstdint>

#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/sink/query_event.h"

namespace zq::agents::proto::mysql {

// Server errors that mean the statement text itself was not understood.
bool IsMalformedQueryError(uint16_t code);

void FinishEvent(QueryEvent& e, uint32_t connectionId, uint32_t connectionTs, const DecoderSettings& settings);

}  // namespace zq::agents::proto::mysql

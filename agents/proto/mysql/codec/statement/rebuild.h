// Rebuilding the text of an executed prepared statement from its prepared
// text and the executed parameter values.
//
// Contract: rebuildQuery replaces the first n "?" of the text (n = number
// of values; every "?" counts, inside quotes and comments too) by the SQL
// literals of the values. A text with fewer than n "?" gives the empty
// text, with a line to `notes` when queryId is not 0. Pure apart from that
// line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/mysql/codec/statement/notes.h"
#include "agents/proto/mysql/codec/statement/value.h"

namespace zq::agents::proto::mysql::statement {

std::string rebuildQuery(std::string_view text, const std::vector<Value>& values, uint64_t queryId,
                         LineWriter notes = nullptr);

}  // namespace zq::agents::proto::mysql::statement

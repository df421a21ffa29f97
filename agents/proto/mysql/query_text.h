// Text helpers of the query analysis: comment removal, the database name of
// a USE statement, the sql_mode of a SET statement, the database-name test
// and the list of short verbs worth analysing.
//
// Contract: pure functions over byte texts; none keeps state, logs or
// throws, and each runs in time linear in its input (a hostile text of
// many comments costs one pass, not one pass per comment).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/proto/mysql/codec/names.h"

namespace zq::agents::proto::mysql {

// Removes block comments (while the first "/*" comes before the first
// "*/"), then every "--" and then every "#" up to the end of its line.
std::string removeComments(std::string_view text);

// The database a USE statement names, or nothing when it names none that
// passes the name test.
std::optional<std::string> getDB(std::string_view text);

// The ANSI-quotes digest flag (SqlDigestFlags::kAnsiQuotes) or 0 that a "sql_mode" assignment in
// the text implies; nothing when the value cannot be read (an expression,
// a variable, no sql_mode at all).
std::optional<uint32_t> getSqlMode(std::string_view text);

// Whether a statement with this (lower-case) verb is analysed: verbs of
// five letters or more always; shorter ones only from a fixed list.
bool IsAnalysedVerb(std::string_view verb);

}  // namespace zq::agents::proto::mysql

// What one statement text says, before it is applied to a connection.
//
// Contract: AnalyzeQuery takes the whole COM_QUERY / COM_STMT_PREPARE
// payload (command byte first), digests it in place (the buffer is spent
// afterwards), and returns everything the connection state needs: the
// digest, verb, tags, truncated flag and query id, the text (copied out of
// the payload once, before digesting, or withheld), a pending USE database
// and a new digest-flag word for SET sql_mode. It reads the digest
// settings, the base flags and the blacklist (set at start) and the
// run-time ANSI-quotes mode. At most one digest pass, one MD5 and one
// regular-expression match per call; none of them for a text whose shape
// this thread digested before (digest_memo.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/sensitive/prepared_names.h"
#include "agents/proto/query/shared_text.h"
#include "agents/proto/query/tag.h"

namespace zq::agents::proto::mysql {

struct QueryAnalysis {
  bool accepted = false;  // false: the request is dropped
  std::string digest;
  std::string verb;
  std::vector<query::Tag> tags;
  bool truncated = false;
  uint64_t queryID = 0;
  std::string text;                   // empty when withheld
  bool withheld = false;              // the text may carry a secret
  query::SharedText textEmptyReason;  // "sensitive-data" when withheld
  std::optional<std::string> changeDatabase;  // USE: takes effect on the server's OK
  std::optional<uint32_t> digestFlags;        // SET sql_mode: the connection's new flags
  bool blacklist = false;
  std::string masked;  // scratch: a withheld text with its literals masked
};

// The reason of a text withheld because it may carry a password.
const query::SharedText& SensitiveDataReason();

// `flags`: the connection's digest flags (the digest level's are added
// here); `database`: the connection's current database (the secret check
// reads unqualified account tables in it; empty or "unknown_database"
// when not known); `preparedNames`: the connection's SQL-level prepared
// statements known to carry no secret, kept up to date by the check (null:
// none is known, every EXECUTE ... USING with a value is withheld).
// AnalyzeQueryInto fills `*out` the same way, reusing the capacity of its
// strings, so a connection that keeps one analysis does not allocate per
// statement.
//
// Secrets: a text that may carry one is withheld (empty, reason
// "sensitive-data"; see sensitive/sensitive.h), its digest taken again with
// every possible literal masked where the server may read its quotes
// otherwise. A text that is not withheld has the values of comment pairs
// named as secrets masked (comment_secrets.h). Tags named as secrets are
// dropped.
void AnalyzeQueryInto(std::span<char> payload, uint32_t flags, std::string_view database,
                      const DecoderSettings& settings, const DecoderRuntime& runtime, QueryAnalysis* out,
                      sensitive::PreparedNames* preparedNames = nullptr);
QueryAnalysis AnalyzeQuery(std::span<char> payload, uint32_t flags, std::string_view database,
                           const DecoderSettings& settings, const DecoderRuntime& runtime,
                           sensitive::PreparedNames* preparedNames = nullptr);

}  // namespace zq::agents::proto::mysql

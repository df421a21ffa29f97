/*
 * Holds plain handlers for a COM_QUERY or COM_STMT_PREPARE packet and size checks for the
 * administrative commands. handleQuery takes the text after the command byte and uses its
 * lowercased first word as the verb. For USE it records the target database. It uses the raw text
 * as the digest, derives the query id from that digest and marks the request complete.
 * isAdminCommand peeks at a whole packet's length and first payload bytes, judges each command's
 * size, and consumes the packet once it is whole.
 */
#include "agents/proto/mysql/handlers.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "agents/proto/mysql/capabilities.h"
#include "agents/proto/mysql/query_id.h"
#include "agents/proto/mysql/str2hex.h"
#include "log/log.h"

namespace zq::agents::proto::mysql {

namespace {

using TS = MySQLTransactionState;


// Skips leading whitespace and '(' and then collects letters up to the first non-letter. For
// example, "  (SELECT 1)" yields "select". Text starting with a digit yields "", which handleQuery
// drops.
std::string FirstWordLower(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (std::isspace(uint8_t(text[i])) || text[i] == '(')) ++i;
  std::string w;
  while (i < text.size() && std::isalpha(uint8_t(text[i]))) w += char(std::tolower(uint8_t(text[i++])));
  return w;
}

// The database of "USE name": trimmed, unquoted, only the plainest names.
std::string UseTarget(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && uint8_t(text[i]) <= 32) ++i;
  // Assumes the caller has already seen "use" as the verb.
  i += 3;  // the keyword
  std::string name;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == ';') break;
    // Blanks and backticks are dropped wherever they appear, and ';' ends the name. For example,
    // "USE `shop`;" yields "shop".
    if (uint8_t(c) <= 32 || c == '`') continue;
    name += c;
  }
  return name;
}

}  // namespace

bool handleQuery(MySQLConnectionState& s, TcpReader& r) {
  std::vector<uint8_t> payload;
  Errc e = ExtractPacketDetailed(r, false, 0, &payload);
  // An incomplete packet keeps the request pending without changing state.
  if (e == Errc::kEndOfInput) return true;
  if (e != Errc::kOk || payload.size() <= 3) return false;
  // Byte 0 of the payload is the command byte.
  std::string text(payload.begin() + 1, payload.end());
  s.queryVerb = FirstWordLower(text);
  if (s.queryVerb.empty()) return false;
  if (s.queryVerb == "use") {
    std::string db = UseTarget(text);
    if (db.empty()) {
      log::Debugln("USE with invalid db name");
      return false;
    }
    s.changeDatabase = db;
  }
  // The digest is the unmodified text, so the query id comes from the literal statement.
  s.queryDigest = text;
  s.queryID = QueryIdOf(s.queryDigest);
  s.digestTruncated = false;
  if (s.queryAction == "prepare") s.preparingText = text;
  s.queryText = std::move(text);
  s.state = TS::kRequestComplete;
  if (s.protocol == MySQLProtocol::kUnknown) s.protocol = MySQLProtocol::kPlain;
  // These placeholders apply when no login or database change has filled the identity.
  if (s.database.empty()) s.database = "unknown_database";
  if (s.user.empty()) s.user = "unknown_user";
  return true;
}

bool isAdminCommand(MySQLProtocolCommand c, TcpReader& r) {
  auto len = WholePacketLen(r);
  // A packet not yet wholly buffered returns false without consuming anything.
  if (!len) return false;
  const uint32_t n = *len;
  // The buffer is zero-filled, so payload bytes past n read as 0. b[0] is the command byte.
  uint8_t p[kPacketHeaderLen + 7] = {};
  r.Peek(std::span(p, kPacketHeaderLen + std::min<uint32_t>(n, 7)));
  const uint8_t* b = p + kPacketHeaderLen;
  bool ok = false;
  using C = MySQLProtocolCommand;
  switch (c) {
    case C::kFieldList: {
      if (n > 2 && b[1] != 0) {
        // A zero byte somewhere from the third byte on: the table name's end.
        TcpReader t = r;
        t.Seek(kPacketHeaderLen + 2, tcp::sniffer::kSeekCurrent);
        uint32_t skipped = t.SkipBytes(0);
        ok = skipped > 0 && skipped <= n - 2;
      }
      break;
    }
    case C::kRefresh: ok = n == 2; break;
    // Allows the command byte alone, or one more byte of 0x00 or 0x10.
    case C::kShutdown: ok = n == 1 || (n == 2 && (b[1] == 0x00 || b[1] == 0x10)); break;
    case C::kStatistics:
    case C::kProcessInfo:
    case C::kDebug:
    case C::kPing:
    case C::kDaemon:
    // These commands carry no argument, so only the command byte is allowed.
    case C::kResetConnection: ok = n == 1; break;
    case C::kProcessKill:
    // Allows the command byte plus a four-byte id.
    case C::kStmtReset: ok = n == 5; break;
    // Needs at least 12 bytes, with the bytes at payload offsets 5 and 6 limited to at most 1 and
    // exactly 0.
    case C::kBinlogDump: ok = n >= 12 && b[5] <= 1 && b[6] == 0; break;
    case C::kRegisterSlave: ok = n > 20; break;
    case C::kSetOption: ok = n == 3; break;
    // Allows the command byte plus two four-byte fields.
    case C::kStmtFetch: ok = n == 9; break;
    case C::kBinlogDumpGtid: ok = n >= 20; break;
    default: ok = false; break;
  }
  // The packet is consumed whatever the verdict.
  SkipPacket(r);
  return ok;
}

}  // namespace zq::agents::proto::mysql

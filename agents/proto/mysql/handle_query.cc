// The statement text of a COM_QUERY or COM_STMT_PREPARE request.
#include <vector>

#include "agents/proto/mysql/framing.h"
#include "agents/proto/mysql/handlers.h"
#include "agents/proto/mysql/query_analysis.h"

namespace zq::agents::proto::mysql {

bool handleQuery(MySQLConnectionState& s, TcpReader& r) {
  std::vector<uint8_t> payload;
  // Bytes behind the packet are requests the client pipelined.
  const Errc e = ExtractPacketDetailed(r, true, 0, &payload);
  if (e == Errc::kEndOfInput) return true;  // the rest of the packet is still on its way
  if (e != Errc::kOk || payload.size() <= 3) return false;

  QueryAnalysis a =
      AnalyzeQuery(std::span<char>(reinterpret_cast<char*>(payload.data()), payload.size()), s.digestFlags,
                   s.settings(), s.runtime());
  if (!a.accepted) return false;
  if (a.changeDatabase) s.changeDatabase = std::move(*a.changeDatabase);  // applied on the server's OK
  if (a.digestFlags) s.digestFlags = *a.digestFlags;

  if (s.queryAction == "prepare") s.preparingText = a.text.empty() ? std::string("/**/") : a.text;
  s.queryText = std::move(a.text);
  s.queryTextEmptyReason = std::move(a.textEmptyReason);
  s.queryVerb = std::move(a.verb);
  s.queryTags = std::move(a.tags);
  s.queryID = a.queryID;
  s.queryDigest = std::move(a.digest);
  s.digestTruncated = a.truncated;
  s.state = MySQLTransactionState::kRequestComplete;
  if (s.protocol == MySQLProtocol::kUnknown) s.protocol = MySQLProtocol::kPlain;
  s.blacklist = a.blacklist;
  if (s.database.empty()) s.database = "unknown_database";
  if (s.user.empty()) s.user = "unknown_user";
  return true;
}

}  // namespace zq::agents::proto::mysql

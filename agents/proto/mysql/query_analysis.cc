#include "agents/proto/mysql/query_analysis.h"


#include "agents/proto/mysql/digestlevel/level.h"
#include "agents/proto/mysql/query_text.h"
#include "agents/proto/mysql/sensitive/sensitive.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/query/query_id.h"
#include "core/digest/mysql/custom_digest.h"
#include "agents/proto/mysql/debug.h"

namespace zq::agents::proto::mysql {
namespace {

const query::SharedText& sensitiveReason() {
  static const query::SharedText r("sensitive-data");
  return r;
}

}  // namespace

QueryAnalysis AnalyzeQuery(std::span<char> payload, uint32_t flags, const DecoderSettings& settings,
                           const DecoderRuntime& runtime) {
  QueryAnalysis a;
  if (payload.size() <= 3) return a;
  // The digester rewrites its input, so the text as it arrived is copied
  // out first; this is the one copy of the statement the event will carry.
  std::string text(payload.data() + 1, payload.size() - 1);
  auto r = core::digest::mysql::CustomDigest(settings.digest, payload.subspan(1),
                                             core::digest::SqlDigestFlags(digestlevel::GetFlags() | flags));
  if (!IsAnalysedVerb(r.verb)) return a;

  a.digest.assign(r.digest);
  a.verb.assign(r.verb);
  if (sensitive::QueryTextMayContainSensitiveData(a.verb, a.digest) || sensitive::TextMayCarrySecret(text)) {
    a.textEmptyReason = sensitiveReason();
  } else if (a.verb == "use") {
    a.changeDatabase = getDB(text);
    if (!a.changeDatabase) {
      Debugln("USE with invalid db name");
      return QueryAnalysis{};
    }
  } else if (a.verb == "set") {
    if (runtime.ansiQuotesAutomatic() && a.digest.find("sql_mode") != std::string::npos) {
      if (auto m = getSqlMode(text)) a.digestFlags = settings.baseDigestFlags | *m;
    }
  }
  if (a.textEmptyReason.empty()) a.text = std::move(text);

  a.tags = std::move(r.tags);
  a.truncated = r.truncated;
  a.queryID = query::QueryID(a.digest);
  a.blacklist = settings.BlacklistMatches(a.digest);
  a.accepted = true;
  return a;
}

}  // namespace zq::agents::proto::mysql

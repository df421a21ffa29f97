#include "agents/proto/mysql/query_analysis.h"

#include <algorithm>

#include "agents/proto/mysql/query_text.h"
#include "agents/proto/mysql/sensitive/literal_mask.h"
#include "agents/proto/mysql/sensitive/sensitive.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/query/query_id.h"
#include "core/digest/mysql/custom_digest.h"
#include "agents/proto/mysql/debug.h"

namespace zq::agents::proto::mysql {

const query::SharedText& SensitiveDataReason() {
  static const query::SharedText r("sensitive-data");
  return r;
}

void AnalyzeQueryInto(std::span<char> payload, uint32_t flags, std::string_view database,
                      const DecoderSettings& settings, const DecoderRuntime& runtime, QueryAnalysis* out) {
  QueryAnalysis& a = *out;
  a.accepted = false;
  a.digest.clear();
  a.verb.clear();
  a.tags.clear();
  a.truncated = false;
  a.queryID = 0;
  a.text.clear();
  a.textEmptyReason = {};
  a.changeDatabase.reset();
  a.digestFlags.reset();
  a.blacklist = false;
  if (payload.size() <= 3) return;
  // The digester rewrites its input, so the text as it arrived is copied
  // out first; this is the one copy of the statement the event will carry.
  // Every string was cleared above: appending is the cheapest copy.
  std::string& text = a.text;
  text.append(payload.data() + 1, payload.size() - 1);
  const core::digest::SqlDigestFlags digestFlags(runtime.digestLevelFlags() | flags);
  const core::digest::TagPolicySource* tags = &runtime.tagPolicy();
  auto r = core::digest::mysql::CustomDigest(settings.digest, payload.subspan(1), digestFlags, nullptr, tags);
  if (!IsAnalysedVerb(r.verb)) return;

  a.digest.append(r.digest);
  a.verb.append(r.verb);
  if (sensitive::QueryTextMayContainSensitiveData(a.verb, a.digest) || sensitive::TextMayCarrySecret(text, database)) {
    a.textEmptyReason = SensitiveDataReason();
    // Where the server may read the quotes otherwise than the digester
    // did, the digest is taken again with every possible literal masked,
    // so that no byte of a password stands in it. The spent payload is the
    // scratch: the masked text has its length.
    if (sensitive::MaskLiterals(text, digestFlags.Has(core::digest::SqlDigestFlags::kAnsiQuotes), &a.masked)) {
      std::copy(a.masked.begin(), a.masked.end(), payload.begin() + 1);
      r = core::digest::mysql::CustomDigest(settings.digest, payload.subspan(1), digestFlags, nullptr, tags);
      a.digest.assign(r.digest);
      a.verb.assign(r.verb);
    }
  } else if (a.verb == "use") {
    a.changeDatabase = getDB(text);
    if (!a.changeDatabase) {
      Debugln("USE with invalid db name");
      a.changeDatabase.reset();
      return;
    }
  } else if (a.verb == "set") {
    if (runtime.ansiQuotesAutomatic() && a.digest.find("sql_mode") != std::string::npos) {
      if (auto m = getSqlMode(text)) a.digestFlags = settings.baseDigestFlags | *m;
    }
  }
  if (!a.textEmptyReason.empty()) text.clear();

  if (!r.tags.empty()) a.tags = std::move(r.tags);
  a.truncated = r.truncated;
  a.queryID = query::QueryID(a.digest);
  a.blacklist = settings.BlacklistMatches(a.digest);
  a.accepted = true;
}

QueryAnalysis AnalyzeQuery(std::span<char> payload, uint32_t flags, std::string_view database,
                           const DecoderSettings& settings, const DecoderRuntime& runtime) {
  QueryAnalysis a;
  AnalyzeQueryInto(payload, flags, database, settings, runtime, &a);
  if (!a.accepted) return QueryAnalysis{};
  return a;
}

}  // namespace zq::agents::proto::mysql

#include "agents/proto/mysql/query_analysis.h"

#include <algorithm>

#include "agents/proto/mysql/identity_placeholders.h"
#include "agents/proto/mysql/query_text.h"
#include "agents/proto/mysql/sensitive/comment_secrets.h"
#include "agents/proto/mysql/sensitive/literal_mask.h"
#include "agents/proto/mysql/sensitive/secret_words.h"
#include "agents/proto/mysql/sensitive/sensitive.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/digest_memo.h"
#include "agents/proto/query/query_id.h"
#include "core/digest/mysql/custom_digest.h"
#include "core/digest/shape_key.h"
#include "agents/proto/mysql/debug.h"

namespace zq::agents::proto::mysql {

const query::SharedText& SensitiveDataReason() {
  static const query::SharedText r("sensitive-data");
  return r;
}

namespace {

// Tags named as secrets (pwd=..., password=...) are dropped, the others
// still count. Where the text is withheld and holds a versioned comment,
// which the server runs as code while the digester may harvest it as a
// comment, every tag goes: its pairs may be the statement's own literals.
void DropSecretTags(std::vector<query::Tag>* tags, bool withheld, std::string_view text) {
  if (withheld && (text.find("/*!") != std::string_view::npos || text.find("/*M!") != std::string_view::npos)) {
    tags->clear();
    return;
  }
  std::erase_if(*tags, [](const query::Tag& t) { return sensitive::IsSecretName(t.Name); });
}

}  // namespace

void AnalyzeQueryInto(std::span<char> payload, uint32_t flags, std::string_view database,
                      const DecoderSettings& settings, const DecoderRuntime& runtime, QueryAnalysis* out,
                      sensitive::PreparedNames* preparedNames) {
  QueryAnalysis& a = *out;
  a.accepted = false;
  a.digest.clear();
  a.verb.clear();
  a.tags.clear();
  a.truncated = false;
  a.queryID = 0;
  a.text.clear();
  a.withheld = false;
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
  // A text of a shape this thread digested before under these settings and
  // flags has that digest (digest_memo.h): the digester, the query id's
  // hash, the blacklist match and the scan for secret key words are
  // skipped.
  const uint64_t stamp = settings.shapeStamp.id();
  core::digest::ShapeKey key;
  const bool shaped =
      stamp != 0 && core::digest::ShapeDecides(digestFlags) && core::digest::MakeShapeKey(text, &key);
  MemoDigest memo;
  const bool recalled = shaped && RecallDigest(stamp, digestFlags.bits, key, &memo);
  core::digest::DigestResult r =
      recalled ? core::digest::DigestResult{memo.digest, memo.verb, {}, memo.truncated}
               : core::digest::mysql::CustomDigest(settings.digest, payload.subspan(1), digestFlags, nullptr, tags);
  if (!IsAnalysedVerb(r.verb)) return;
  // Tags come from comments, which no shaped text holds; a digest with
  // tags is not kept all the same.
  bool keep = shaped && !recalled && r.tags.empty();

  a.digest.append(r.digest);
  a.verb.append(r.verb);
  // A procedure may prepare SQL-level statements of any name.
  if (preparedNames != nullptr && a.verb == "call") preparedNames->Clear();
  bool redigested = false;
  const std::string_view db = database == kUnknownDatabase ? std::string_view() : database;
  const sensitive::SecretCheck check = recalled ? sensitive::CheckTextWithWords(text, memo.secretWords, db, preparedNames)
                                                : sensitive::CheckText(text, db, preparedNames);
  if (check.withhold || sensitive::QueryTextMayContainSensitiveData(a.verb, a.digest)) {
    a.withheld = true;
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
      redigested = true;
      keep = false;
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
  const bool withheld = a.withheld;
  if (!r.tags.empty()) {
    a.tags = std::move(r.tags);
    DropSecretTags(&a.tags, withheld, text);
  }
  if (withheld) {
    text.clear();
  } else if (check.commentSecrets) {
    const core::digest::DelimitersType& d = settings.digest.tagDelimiters;
    sensitive::MaskCommentSecrets(&text, d.GetSeparator(), d.GetSplit());
  }

  a.truncated = r.truncated;
  if (recalled && !redigested) {
    a.queryID = memo.queryID;
    a.blacklist = memo.blacklist;
  } else {
    a.queryID = query::QueryID(a.digest);
    a.blacklist = settings.BlacklistMatches(a.digest);
    if (keep) {
      RememberDigest(stamp, digestFlags.bits, key,
                     {a.digest, a.verb, a.truncated, a.queryID, a.blacklist, check.words});
    }
  }
  a.accepted = true;
}

QueryAnalysis AnalyzeQuery(std::span<char> payload, uint32_t flags, std::string_view database,
                           const DecoderSettings& settings, const DecoderRuntime& runtime,
                           sensitive::PreparedNames* preparedNames) {
  QueryAnalysis a;
  AnalyzeQueryInto(payload, flags, database, settings, runtime, &a, preparedNames);
  if (!a.accepted) return QueryAnalysis{};
  return a;
}

}  // namespace zq::agents::proto::mysql

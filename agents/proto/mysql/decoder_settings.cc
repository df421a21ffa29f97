#include "agents/proto/mysql/decoder_settings.h"

#include "agents/proto/mysql/debug.h"

namespace zq::agents::proto::mysql {

absl::Status DecoderSettings::SetQueryBlacklistRegexp(std::string_view pattern) {
  auto re = std::make_shared<const RE2>(pattern, RE2::Quiet);
  if (!re->ok()) return absl::InvalidArgumentError(re->error());
  queryBlacklist = std::move(re);
  return absl::OkStatus();
}

bool DecoderSettings::BlacklistMatches(std::string_view digest) const {
  return queryBlacklist && RE2::PartialMatch(digest, *queryBlacklist);
}

void DecoderSettings::SetDebugQueries(const std::map<uint64_t, bool>& ids) {
  for (const auto& [id, on] : ids) {
    if (!on) continue;
    debugQueries.insert(id);
    Infof("SetDebugQueries {} ({:016x})", id, id);
  }
}

DecoderContext DecoderContext::From(DecoderSettings s) {
  DecoderContext c;
  auto runtime = std::make_shared<DecoderRuntime>(s.ansiQuotes);
  runtime->tagPolicy().SetDenylisted(s.tagDenylist);
  runtime->tagPolicy().SetAllowlisted(s.tagAllowlist);
  c.settings = std::make_shared<const DecoderSettings>(std::move(s));
  c.runtime = std::move(runtime);
  c.watermarks = std::make_shared<Watermarks>();
  return c;
}

}  // namespace zq::agents::proto::mysql

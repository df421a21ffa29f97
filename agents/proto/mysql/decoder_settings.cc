/*
 * Builds the shared decoder context: a run-time value seeded from the settings, then the settings
 * moved into one shared value, stamped only where a text's shape decides its digest.
 */
#include "agents/proto/mysql/decoder_settings.h"

#include <atomic>

#include "agents/proto/mysql/debug.h"
#include "core/digest/shape_key.h"

namespace zq::agents::proto::mysql {

absl::Status DecoderSettings::SetQueryBlacklistRegexp(std::string_view pattern) {
  // RE2::Quiet keeps a bad pattern from being logged; the error is read through ok() and error()
  // before queryBlacklist changes.
  auto re = std::make_shared<const RE2>(pattern, RE2::Quiet);
  if (!re->ok()) return absl::InvalidArgumentError(re->error());
  queryBlacklist = std::move(re);
  return absl::OkStatus();
}

void SettingsStamp::Issue() {
  static std::atomic<uint64_t> last{0};
  // Adding one to the previous counter makes the first issued id 1, so an issued stamp is never
  // zero.
  id_ = last.fetch_add(1, std::memory_order_relaxed) + 1;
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
  // Made before s is moved below, since it reads the mode and tag lists from s.
  auto runtime = std::make_shared<DecoderRuntime>(s.ansiQuotes);
  runtime->tagPolicy().SetDenylisted(s.tagDenylist);
  runtime->tagPolicy().SetAllowlisted(s.tagAllowlist);
  auto settings = std::make_shared<DecoderSettings>(std::move(s));
  if (core::digest::ShapeDecides(settings->digest)) settings->shapeStamp.Issue();
  c.settings = std::move(settings);
  c.runtime = std::move(runtime);
  c.watermarks = std::make_shared<Watermarks>();
  return c;
}

}  // namespace zq::agents::proto::mysql

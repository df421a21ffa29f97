/*
 * Keeps the query blacklist pattern and the debug-query ids behind file-level pointers: each check
 * answers false while its pointer is null, and each clear makes it null again.
 */
#include "agents/proto/mysql/settings.h"

#include <re2/re2.h>

#include <memory>
#include <string>
#include <unordered_set>

#include "log/log.h"

namespace zq::agents::proto::mysql {
namespace {

std::unique_ptr<const RE2> blacklist;            // written at start only
std::unique_ptr<std::unordered_set<uint64_t>> debugQueries;  // made on first use

}  // namespace

absl::Status SetQueryBlacklistRegexp(std::string_view pattern) {
  // RE2::Quiet stops a bad pattern from being logged; its error is returned instead.
  auto re = std::make_unique<const RE2>(pattern, RE2::Quiet);
  if (!re->ok()) return absl::InvalidArgumentError(re->error());
  blacklist = std::move(re);
  return absl::OkStatus();
}

bool BlacklistMatches(std::string_view digest) {
  return blacklist && RE2::PartialMatch(digest, *blacklist);
}

void ClearQueryBlacklist() { blacklist.reset(); }

void SetDebugQueries(const std::map<uint64_t, bool>& ids) {
  if (!debugQueries) debugQueries = std::make_unique<std::unordered_set<uint64_t>>();
  for (const auto& [id, on] : ids) {
    // An id flagged false is skipped, not removed, so it stays until ClearDebugQueries.
    if (!on) continue;
    debugQueries->insert(id);
    log::Printf("SetDebugQueries {} ({:016x})", id, id);
  }
}

bool IsDebugQuery(uint64_t queryID) { return debugQueries && debugQueries->count(queryID) != 0; }

void ClearDebugQueries() { debugQueries.reset(); }

}  // namespace zq::agents::proto::mysql

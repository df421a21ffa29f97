// Digest: turns a query text, in one pass and in place, into its digest.
// Literals become "?", letters lower case, whitespace runs one blank,
// comments go (their name=value tags are harvested), value lists and
// repeated groups collapse, and the stripping options, the scan limit and
// the stop words apply. The digester never fails and never logs.
//
// The buffer is rewritten: bytes above 126 become blanks and the digest
// overwrites its front. The returned digest and verb are views into the
// caller's buffer and stay valid until the caller reuses it. Tags are own
// copies. Safe to call from several threads at once on different buffers
// with one settings value, which nothing writes meanwhile.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/digest/flags.h"
#include "core/digest/settings.h"
#include "core/digest/tag.h"
#include "core/digest/tag_policy.h"

namespace zq::core::digest {

struct DigestResult {
  std::string_view digest;
  std::string_view verb;
  std::vector<Tag> tags;
  bool truncated = false;
};

// delimiters, when non-empty, replaces the tag-delimiters setting for this
// call. commentText, when given, is only cleared: comments are never
// collected, so it always comes back empty. tagPolicy decides which
// comment tags are kept (null: all of them).
DigestResult Digest(const Settings& settings, std::span<char> query, SqlDigestFlags flags,
                    std::string_view delimiters = {}, std::string* commentText = nullptr,
                    const TagPolicySource* tagPolicy = nullptr);

}  // namespace zq::core::digest

// The digests of the statement shapes seen last on this thread (see
// core/digest/shape_key.h): a workload runs few statement families, each
// with new numbers, so nearly every statement of one finds its digest,
// verb, query id, blacklist answer and secret key words here instead of
// being digested, hashed, matched and scanned again.
//
// An entry holds what one digest made of a shape under one settings value
// (its stamp) and one flag word; it serves a later text only when all
// three are equal. Per thread: no lock, no sharing, fixed storage (no
// allocation, ever). A set of two slots holds two shapes; a new shape of
// its set replaces the one used less recently.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/digest/shape_key.h"

namespace zq::agents::proto::mysql {

struct MemoDigest {
  std::string_view digest;
  std::string_view verb;
  bool truncated = false;
  uint64_t queryID = 0;
  bool blacklist = false;
  uint32_t secretWords = 0;  // the text's key words (sensitive/secret_words.h)
};

// The entry for key under (stamp, flags), or false. The views stay valid
// until the next Remember on this thread.
bool RecallDigest(uint64_t stamp, uint32_t flags, const core::digest::ShapeKey& key, MemoDigest* out);
// Keeps d for key under (stamp, flags). A digest or verb too long for a
// slot is not kept.
void RememberDigest(uint64_t stamp, uint32_t flags, const core::digest::ShapeKey& key, const MemoDigest& d);

}  // namespace zq::agents::proto::mysql

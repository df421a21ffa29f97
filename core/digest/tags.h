// Query-comment tags: harvesting name/value pairs from the body of a
// skipped block comment, and the in-place normalisation of names and
// values (also used for identifiers in IN lists).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/digest/tag.h"
#include "core/digest/tag_policy.h"

namespace zq::core::digest {

struct TagSyntax {
  std::string_view separators;  // one or two characters
  std::string_view splits;      // one or two characters
  bool digestNames = false;     // aggressive mode for names
  bool digestValues = false;    // aggressive mode for values
};

// Normalises p[0, n) in place and returns the new length.
int32_t DigestValue(char* p, int32_t n, bool aggressive);

struct WordPlus {
  int32_t n;      // bytes scanned
  int32_t digit;  // first digit or -1
  int32_t hex;    // start of the trailing hex run or -1
};
// Rewrites ":" and "=" to "_" and upper case to lower case while scanning.
WordPlus SkipWordPlus(char* p, int32_t n);

// Smallest index of any byte of set in p[0, n), or -1.
int32_t IndexBytes(const char* p, int32_t n, std::string_view set);

// Harvests the tags of a terminated comment body (bytes between "/*" and
// "*/"), rewriting the body in place, and appends the names `check`
// allows to tags.
void HarvestTags(char* body, int32_t n, const TagSyntax& syntax, TagCheck& check, std::vector<Tag>* tags);

}  // namespace zq::core::digest

// Test support: a table row of digest settings and flags, applied to the
// package settings before each case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/digest/flags.h"

namespace zq::core::digest::testing {

struct Config {
  std::optional<int64_t> maxLength;
  std::vector<std::string> pfx;
  std::vector<std::string> stopwords;
  std::string protect;
  std::string delimiters;
  uint32_t triggerFlags = 0;
  std::vector<std::string> triggers;
  std::vector<std::string> deny, allow;
  std::string columnsRe, insertRe, selectRe, updateRe, tablesRe, whereRe;
};

// Resets the settings to their start values, then applies c.
void Apply(const Config& c);

struct Outcome {
  std::string digest;
  std::string verb;
  std::vector<std::pair<std::string, std::string>> tags;
  bool truncated = false;
};

// Applies c and digests text through the MySQL entry.
Outcome Run(const Config& c, uint32_t flags, std::string text);

}  // namespace zq::core::digest::testing

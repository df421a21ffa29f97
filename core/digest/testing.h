// Test support: a table row of digest settings and flags, made into a
// settings value (and a tag policy) for each case. The table
// test over such rows is digest_rows.h.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/digest/flags.h"
#include "core/digest/settings.h"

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

// The settings of c. Throws on a pattern that does not compile.
Settings Make(const Config& c);

struct Outcome {
  std::string digest;
  std::string verb;
  std::vector<std::pair<std::string, std::string>> tags;
  bool truncated = false;
};

// Makes c (and a tag policy of its lists) and digests text through the
// MySQL entry.
Outcome Run(const Config& c, uint32_t flags, std::string text);

// Settings with one field given, e.g. With(&Config::stopwords, {"a", "b"}).
template <class T>
Config With(T Config::*field, std::type_identity_t<T> value) {
  Config c;
  c.*field = std::move(value);
  return c;
}

// Settings with only a length limit.
inline Config Limit(int64_t maxLength) { return With(&Config::maxLength, maxLength); }

// One case of a digest table: the input under `config` and `flags` gives
// `digest`, `verb` and the truncation mark.
struct Row {
  const char* name;
  Config config;
  uint32_t flags;
  std::string input;
  std::string digest;
  std::string verb;
  bool truncated;
};

inline void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

}  // namespace zq::core::digest::testing

#include "agents/proto/mysql/query_text.h"

#include <array>
#include <vector>

#include "core/digest/flags.h"

namespace zq::agents::proto::mysql {
namespace {

// Block comments, linear. Invariant: `out` never contains "/*" or "*/";
// only its last byte can join the unread input into one of them, so each
// round looks at that byte and then scans forward from the read position.
void removeBlockComments(std::string_view in, std::string& out) {
  size_t i = 0;
  while (i < in.size()) {
    // Join of the kept text and the input.
    if (!out.empty() && in[i] == '*' && out.back() == '/') {
      // "/*" across the join: the comment starts at out's last byte.
      size_t q = in.find("*/", i);  // "/" + "*/" is the comment "/*/"
      if (q == std::string_view::npos) break;
      out.pop_back();
      i = q + 2;
      continue;
    }
    if (!out.empty() && in[i] == '/' && out.back() == '*') break;  // "*/" first: done
    // First "/*" or "*/" in the input from i.
    size_t j = i;
    while (j + 1 < in.size() && !((in[j] == '/' && in[j + 1] == '*') || (in[j] == '*' && in[j + 1] == '/'))) ++j;
    if (j + 1 >= in.size() || in[j] == '*') break;  // none, or "*/" before any "/*"
    size_t q = in.find("*/", j + 1);
    if (q == std::string_view::npos) break;
    out.append(in.substr(i, j - i));
    i = q + 2;
  }
  if (i < in.size()) out.append(in.substr(i));
}

// Removes every line comment that starts with `marker` (up to, not
// including, the next newline). Removing one never creates another: the
// byte after it is the newline.
std::string removeLineComments(std::string_view in, std::string_view marker) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    size_t p = in.find(marker, i);
    if (p == std::string_view::npos) break;
    out.append(in.substr(i, p - i));
    size_t nl = in.find('\n', p + marker.size());
    i = nl == std::string_view::npos ? in.size() : nl;
  }
  if (i < in.size()) out.append(in.substr(i));
  return out;
}

std::string_view trimLeftCtl(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<uint8_t>(s[i]) <= 32) ++i;
  return s.substr(i);
}

std::string_view trimRightCtl(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && static_cast<uint8_t>(s[n - 1]) <= 32) --n;
  return s.substr(0, n);
}

template <class Pred>
std::string_view trimBoth(std::string_view s, Pred cut) {
  size_t a = 0, b = s.size();
  while (a < b && cut(static_cast<uint8_t>(s[a]))) ++a;
  while (b > a && cut(static_cast<uint8_t>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

bool isPlainNameByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '$' || c == '_';
}

constexpr std::string_view kAnsiModes[] = {"ansi_quotes", "ansi", "db2", "maxdb", "mssql", "oracle", "postgresql"};

constexpr std::string_view kShortVerbs[] = {"do",   "xa",   "set",  "use",  "call", "desc", "drop",
                                            "help", "kill", "load", "lock", "show", "stop", "with"};

}  // namespace

std::string removeComments(std::string_view text) {
  std::string noBlocks;
  noBlocks.reserve(text.size());
  removeBlockComments(text, noBlocks);
  return removeLineComments(removeLineComments(noBlocks, "--"), "#");
}

std::optional<std::string> getDB(std::string_view text) {
  const std::string clean = removeComments(text);
  std::string_view s = trimLeftCtl(clean);
  // The keyword: every leading u, s or e in either case.
  size_t k = 0;
  while (k < s.size() && std::string_view("useUSE").find(s[k]) != std::string_view::npos) ++k;
  s = trimBoth(s.substr(k), [](uint8_t c) { return c <= 32 || c == ';'; });
  if (s.empty()) return std::nullopt;

  if (s[0] == '"' || s[0] == '\'' || s[0] == '`') {
    const size_t close = s.find(s[0], 1);
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    std::string_view name = s.substr(1, close - 1);
    if (!ValidDatabaseName(name) || name.find_first_of(";`'\"") != std::string_view::npos) return std::nullopt;
    return std::string(name);
  }
  const size_t semi = s.find(';');
  if (semi == 0) return std::nullopt;
  std::string_view name = trimRightCtl(trimLeftCtl(s.substr(0, semi)));
  if (!ValidDatabaseName(name)) return std::nullopt;
  for (char c : name) {
    if (!isPlainNameByte(c)) return std::nullopt;
  }
  return std::string(name);
}

std::optional<uint32_t> getSqlMode(std::string_view text) {
  std::string s = removeComments(text);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  const size_t at = s.find("sql_mode");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(s).substr(at + 8);
  rest = trimBoth(rest, [](uint8_t c) {
    return c <= 32 || c == '"' || c == '\'' || c == ':' || c == ';' || c == '=' || c == '`' || c == ',';
  });
  uint32_t flags = 0;
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view part = trimBoth(rest.substr(0, comma), [](uint8_t c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    });
    for (char c : part) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return std::nullopt;
    }
    for (std::string_view m : kAnsiModes) {
      if (part == m) flags = core::digest::SqlDigestFlags::kAnsiQuotes;
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return flags;
}

bool IsAnalysedVerb(std::string_view verb) {
  if (verb.size() > 4) return true;
  for (std::string_view v : kShortVerbs) {
    if (verb == v) return true;
  }
  return false;
}

}  // namespace zq::agents::proto::mysql

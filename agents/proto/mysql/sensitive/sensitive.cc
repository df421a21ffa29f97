#include "agents/proto/mysql/sensitive/sensitive.h"

#include <array>
#include <cstdint>

namespace zq::agents::proto::mysql::sensitive {
namespace {

struct Rule {
  std::string_view verb;
  std::string_view marker;  // looked for in the digest
};

// SET PASSWORD / SET ... password=..., ALTER USER ... IDENTIFIED BY, CREATE USER.
constexpr Rule kRules[] = {
    {"set", "password"},
    {"alter", "alter user"},
    {"create", "create user"},
};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool ContainsNoCase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (Lower(hay[i]) != needle[0]) continue;
    size_t k = 1;
    while (k < needle.size() && Lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

bool StartsNoCase(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t k = 0; k < lowerPrefix.size(); ++k) {
    if (Lower(s[k]) != lowerPrefix[k]) return false;
  }
  return true;
}

// Whether the text holds "passw" or "identified" in any case: one pass, as
// this runs on every statement and almost never finds either.
bool MentionsSecretWord(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    // Only 'P'/'p' and 'I'/'i' become 'p' and 'i' when 0x20 is set.
    const char c = char(t[i] | 0x20);
    if (c == 'p') {
      if (StartsNoCase(t.substr(i), "passw")) return true;
    } else if (c == 'i') {
      if (StartsNoCase(t.substr(i), "identified")) return true;
    }
  }
  return false;
}

bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         uint8_t(c) >= 0x80;
}

// What one statement of the text says, as far as secrets go: its first
// words and the key words it holds outside literals and comments.
struct Statement {
  static constexpr size_t kLead = 4;
  std::array<std::string_view, kLead> lead{};  // first words, as written
  size_t words = 0;
  bool passwordWord = false;  // a word holding "password" (MASTER_PASSWORD too)
  bool identified = false;    // the word IDENTIFIED
  bool keywordInLiteral = false;  // "passw"/"identified" inside a quoted literal

  bool Lead(size_t i, std::string_view w) const {
    if (i >= words || i >= kLead || lead[i].size() != w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k) {
      if (Lower(lead[i][k]) != w[k]) return false;
    }
    return true;
  }

  bool Sensitive() const {
    if (identified) return true;  // CREATE/ALTER USER, GRANT ... IDENTIFIED BY/VIA/WITH
    const bool user = Lead(1, "user") || (Lead(1, "or") && Lead(2, "replace") && Lead(3, "user"));
    if ((Lead(0, "create") || Lead(0, "alter")) && user) return true;
    if (!passwordWord && !keywordInLiteral) return false;
    if (Lead(0, "set") && passwordWord) return true;
    if (Lead(0, "change") && (Lead(1, "master") || Lead(1, "replication"))) return true;
    if (Lead(0, "start") && (Lead(1, "slave") || Lead(1, "replica"))) return true;
    const bool server = Lead(1, "server") || (Lead(1, "or") && Lead(2, "replace") && Lead(3, "server"));
    if ((Lead(0, "create") || Lead(0, "alter")) && server) return true;
    // Dynamic SQL carries its statement as a literal.
    if (Lead(0, "execute") || Lead(0, "prepare")) return true;
    return false;
  }

  void Word(std::string_view w) {
    if (words < kLead) lead[words] = w;
    ++words;
    if (ContainsNoCase(w, "password")) passwordWord = true;
    if (w.size() == 10 && ContainsNoCase(w, "identified")) identified = true;
  }
};

}  // namespace

bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest) {
  for (const Rule& r : kRules) {
    if (verb == r.verb && digest.find(r.marker) != std::string_view::npos) return true;
  }
  return false;
}

bool TextMayCarrySecret(std::string_view t) {
  if (!MentionsSecretWord(t)) return false;
  Statement st;
  size_t i = 0;
  const size_t n = t.size();
  while (i < n) {
    const char c = t[i];
    if (c == ';') {
      if (st.Sensitive()) return true;
      st = Statement{};
      ++i;
    } else if (c == '\'' || c == '"' || c == '`') {
      // A quoted literal or name; doubled quotes and (outside backquotes)
      // backslashes escape. An unterminated one runs to the end.
      size_t j = i + 1;
      while (j < n) {
        if (c != '`' && t[j] == '\\') {
          j += 2;
          continue;
        }
        if (t[j] == c) {
          if (j + 1 < n && t[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      const size_t end = j < n ? j : n;
      std::string_view body = t.substr(i + 1, end - (i + 1));
      if (c != '`' && (ContainsNoCase(body, "passw") || ContainsNoCase(body, "identified"))) {
        st.keywordInLiteral = true;
      }
      // A double-quoted word may be a name under ANSI_QUOTES; a name never
      // leads a statement, so it only counts as a key word.
      if (c != '\'' && ContainsNoCase(body, "password")) st.passwordWord = true;
      i = end + 1;
    } else if (c == '#' || (c == '-' && i + 2 < n && t[i + 1] == '-' && (t[i + 2] == ' ' || t[i + 2] == '\t'))) {
      while (i < n && t[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
      if (i + 2 < n && t[i + 2] == '!') {
        // A versioned comment is code to the server: lex its content.
        i += 3;
        while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
      } else {
        const size_t close = t.find("*/", i + 2);
        i = close == std::string_view::npos ? n : close + 2;
      }
    } else if (WordChar(c)) {
      size_t j = i;
      while (j < n && WordChar(t[j])) ++j;
      st.Word(t.substr(i, j - i));
      i = j;
    } else {
      ++i;
    }
  }
  return st.Sensitive();
}

}  // namespace zq::agents::proto::mysql::sensitive

#include "agents/proto/mysql/sensitive/sensitive.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "agents/proto/mysql/sensitive/tokens.h"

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

bool EqualsNoCase(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() && StartsNoCase(s, lower);
}

bool EndsNoCase(std::string_view s, std::string_view lowerSuffix) {
  return s.size() >= lowerSuffix.size() && StartsNoCase(s.substr(s.size() - lowerSuffix.size()), lowerSuffix);
}

// The key words, each with the offset of a byte pair that occurs in it
// and rarely elsewhere: "sw" in "passw", "sq" in "mysql", "if" in
// "identified" ("mysql" is the schema of the account tables).
struct KeyWord {
  std::string_view word;
  size_t pairAt;
};
constexpr KeyWord kKeyWords[] = {{"passw", 3}, {"mysql", 2}, {"identified", 5}};

// Whether a key word takes its pair from position p of t.
bool KeyWordAt(std::string_view t, size_t p) {
  for (const KeyWord& k : kKeyWords) {
    if (p >= k.pairAt && StartsNoCase(t.substr(p - k.pairAt), k.word)) return true;
  }
  return false;
}

// Whether t[p], t[p + 1] is one of the pairs, in any case ("|" 0x20
// folds exactly the letters among these bytes).
bool PairAt(std::string_view t, size_t p) {
  const auto a = static_cast<uint8_t>(t[p] | 0x20), b = static_cast<uint8_t>(t[p + 1] | 0x20);
  return (a == 's' && (b == 'w' || b == 'q')) || (a == 'i' && b == 'f');
}

// Whether one of the pairs starts at any of the sixteen positions from
// p[0] (p[0..16] is read).
bool PairInBlock(const char* p) {
  using Bytes = uint8_t __attribute__((vector_size(16)));
  Bytes a, b;
  std::memcpy(&a, p, 16);
  std::memcpy(&b, p + 1, 16);
  a |= 0x20;
  b |= 0x20;
  const auto hit = ((a == 's') & ((b == 'w') | (b == 'q'))) | ((a == 'i') & (b == 'f'));
  uint64_t lanes[2];
  std::memcpy(lanes, &hit, 16);
  return (lanes[0] | lanes[1]) != 0;
}

// Whether a key word takes its pair from a position in [from, to).
bool KeyWordIn(std::string_view t, size_t from, size_t to) {
  for (size_t p = from; p < to; ++p) {
    if (PairAt(t, p) && KeyWordAt(t, p)) return true;
  }
  return false;
}

// Whether the text holds "passw", "identified" or "mysql" in any case.
// This runs on every statement and almost never finds any: the pairs are
// looked for sixteen positions at a time (the last block overlapping the
// one before it, a short text copied into a zeroed block first), and only
// a block holding one is looked at closely.
bool MentionsSecretWord(std::string_view t) {
  const size_t n = t.size();
  if (n < 2) return false;
  if (n < 17) {
    char block[17] = {};
    std::memcpy(block, t.data(), n);
    return PairInBlock(block) && KeyWordIn(t, 0, n - 1);
  }
  size_t i = 0;
  for (; i + 17 <= n; i += 16) {
    if (PairInBlock(t.data() + i) && KeyWordIn(t, i, i + 16)) return true;
  }
  if (i + 1 < n) {
    const size_t last = n - 17;
    if (PairInBlock(t.data() + last) && KeyWordIn(t, i, n - 1)) return true;
  }
  return false;
}

// The tables whose rows hold account passwords (as hashes or plugin data)
// and the passwords of federated servers.
bool IsSecretTable(std::string_view name) {
  return EqualsNoCase(name, "user") || EqualsNoCase(name, "global_priv") || EqualsNoCase(name, "servers");
}

// What one statement of the text says, as far as secrets go: its first
// words and what it holds outside literals and comments.
struct Statement {
  static constexpr size_t kLead = 4;
  std::array<std::string_view, kLead> lead{};  // first words, as written
  size_t words = 0;
  bool passwordWord = false;      // a word holding "password" (MASTER_PASSWORD too)
  bool identified = false;        // the word IDENTIFIED
  bool keywordInLiteral = false;  // "passw"/"identified" inside a quoted literal
  bool schemaInLiteral = false;   // "mysql" inside a quoted literal
  bool passwordCall = false;      // PASSWORD(...), OLD_PASSWORD(...) and the like
  bool writes = false;            // INSERT, UPDATE, or a leading REPLACE
  bool secretTable = false;       // mysql.user, mysql.global_priv, mysql.servers
  bool useMysql = false;          // USE mysql
  bool useOther = false;          // USE of another database
  bool forSeen = false;           // SET STATEMENT ... FOR: the statement behind it began

  bool Lead(size_t i, std::string_view w) const {
    return i < words && i < kLead && EqualsNoCase(lead[i], w);
  }

  bool Sensitive() const {
    if (identified) return true;  // CREATE/ALTER USER, GRANT ... IDENTIFIED BY/VIA/WITH
    // The argument of a password function is the password, whatever the
    // statement (SELECT, DO, UPDATE ... SET c = PASSWORD(...)).
    if (passwordCall) return true;
    if (writes && secretTable) return true;
    const bool user = Lead(1, "user") || (Lead(1, "or") && Lead(2, "replace") && Lead(3, "user"));
    if ((Lead(0, "create") || Lead(0, "alter")) && user) return true;
    // Dynamic SQL carries its statement as a literal.
    if ((Lead(0, "execute") || Lead(0, "prepare")) && (keywordInLiteral || schemaInLiteral)) return true;
    if (!passwordWord && !keywordInLiteral) return false;
    if (Lead(0, "set") && passwordWord) return true;
    if (Lead(0, "change") && (Lead(1, "master") || Lead(1, "replication"))) return true;
    if (Lead(0, "start") && (Lead(1, "slave") || Lead(1, "replica"))) return true;
    const bool server = Lead(1, "server") || (Lead(1, "or") && Lead(2, "replace") && Lead(3, "server"));
    if ((Lead(0, "create") || Lead(0, "alter")) && server) return true;
    return false;
  }
};

// Reads the statements of a text under one reading of its quotes.
class SecretScan {
 public:
  SecretScan(std::string_view text, Reading reading, bool mysqlDatabase)
      : tokens_(text, reading), mysqlDatabase_(mysqlDatabase) {}

  bool Run() {
    Token t;
    while (tokens_.Next(&t)) {
      if (t.kind == TokenKind::kPunct && t.text == ";") {
        if (st_.Sensitive()) return true;
        if (st_.useMysql) mysqlDatabase_ = true;
        if (st_.useOther) mysqlDatabase_ = false;
        st_ = Statement{};
        resetName();
        pendingCall_ = false;
        continue;
      }
      token(t);
    }
    return st_.Sensitive();
  }

 private:
  void resetName() {
    afterSchema_ = afterSchemaDot_ = afterDot_ = false;
  }

  // A name (a word or a quoted name): the account tables, qualified by the
  // mysql schema or named alone while it is the current database.
  void name(std::string_view n) {
    if (IsSecretTable(n) && (afterSchemaDot_ || (mysqlDatabase_ && !afterDot_))) st_.secretTable = true;
    if (st_.words == 1 && st_.Lead(0, "use")) (EqualsNoCase(n, "mysql") ? st_.useMysql : st_.useOther) = true;
    const bool schema = EqualsNoCase(n, "mysql");
    resetName();
    afterSchema_ = schema;
  }

  void word(std::string_view w) {
    // SET STATEMENT var = value [, ...] FOR statement: what follows FOR is
    // the statement that runs.
    if (!st_.forSeen && st_.words >= 2 && st_.Lead(0, "set") && st_.Lead(1, "statement") && EqualsNoCase(w, "for")) {
      st_.forSeen = true;
      st_.lead = {};
      st_.words = 0;
      return;
    }
    if (EqualsNoCase(w, "insert") || EqualsNoCase(w, "update") || (st_.words == 0 && EqualsNoCase(w, "replace"))) {
      st_.writes = true;
    }
    if (st_.words < Statement::kLead) st_.lead[st_.words] = w;
    ++st_.words;
    if (ContainsNoCase(w, "password")) st_.passwordWord = true;
    if (EqualsNoCase(w, "identified")) st_.identified = true;
    pendingCall_ = EndsNoCase(w, "password");
  }

  void token(const Token& t) {
    const bool wasPendingCall = pendingCall_;
    pendingCall_ = false;
    switch (t.kind) {
      case TokenKind::kWord:
        name(t.text);
        word(t.text);
        return;
      case TokenKind::kString: {
        const std::string_view body = t.Body();
        if (ContainsNoCase(body, "passw") || ContainsNoCase(body, "identified")) st_.keywordInLiteral = true;
        if (ContainsNoCase(body, "mysql")) st_.schemaInLiteral = true;
        // A double-quoted word may be a name under ANSI_QUOTES; a name
        // never leads a statement, so it only counts as a key word, and
        // as a name where names count.
        if (t.text[0] == '"') {
          if (ContainsNoCase(body, "password")) st_.passwordWord = true;
          name(body);
        } else {
          resetName();
        }
        return;
      }
      case TokenKind::kName: {
        const std::string_view body = t.Body();
        if (ContainsNoCase(body, "password")) st_.passwordWord = true;
        if (t.text[0] == '"' && (ContainsNoCase(body, "passw") || ContainsNoCase(body, "identified"))) {
          st_.keywordInLiteral = true;
        }
        name(body);
        return;
      }
      case TokenKind::kPunct:
        if (t.text == "(" && wasPendingCall) st_.passwordCall = true;
        if (t.text == ".") {
          const bool schema = afterSchema_;
          resetName();
          afterSchemaDot_ = schema;
          afterDot_ = true;
          return;
        }
        resetName();
        return;
    }
  }

  Tokenizer tokens_;
  bool mysqlDatabase_;
  Statement st_;
  bool pendingCall_ = false;  // the last token was a word ending in "password"
  bool afterSchema_ = false, afterSchemaDot_ = false, afterDot_ = false;
};

}  // namespace

bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest) {
  for (const Rule& r : kRules) {
    // Length and first byte first: most verbs are none of these.
    if (verb.size() != r.verb.size() || verb[0] != r.verb[0] || verb != r.verb) continue;
    if (digest.find(r.marker) != std::string_view::npos) return true;
  }
  return false;
}

bool TextMayCarrySecret(std::string_view text, std::string_view database) {
  const bool mysqlDatabase = EqualsNoCase(database, "mysql");
  if (!mysqlDatabase && !MentionsSecretWord(text)) return false;
  if (SecretScan(text, Reading{true, true}, mysqlDatabase).Run()) return true;
  // Where a backslash stands in a literal, the literal ends elsewhere when
  // the server does not read backslashes as escapes (NO_BACKSLASH_ESCAPES)
  // or does not read double quotes as string quotes (ANSI_QUOTES, where
  // names take no escapes): the same bytes may be a literal under one
  // reading and the statement that carries a secret under another.
  if (text.find('\\') == std::string_view::npos) return false;
  if (SecretScan(text, Reading{false, true}, mysqlDatabase).Run()) return true;
  return text.find('"') != std::string_view::npos && SecretScan(text, Reading{true, false}, mysqlDatabase).Run();
}

}  // namespace zq::agents::proto::mysql::sensitive

#include "agents/proto/mysql/sensitive/sensitive.h"

#include "agents/proto/mysql/sensitive/secret_words.h"
#include "agents/proto/mysql/sensitive/statement_scan.h"
#include "agents/proto/mysql/sensitive/text_case.h"

namespace zq::agents::proto::mysql::sensitive {
namespace {

bool DigestWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || static_cast<uint8_t>(c) >= 0x80;
}

// Whether the digest holds `word` as a word of its own (validate_password
// and old_passwords hold it as part of a longer one).
bool HasWord(std::string_view digest, std::string_view word) {
  for (size_t at = digest.find(word); at != std::string_view::npos; at = digest.find(word, at + 1)) {
    const size_t end = at + word.size();
    if ((at == 0 || !DigestWordByte(digest[at - 1])) && (end == digest.size() || !DigestWordByte(digest[end]))) return true;
  }
  return false;
}

void ApplyNames(const NameChanges& changes, bool forgetAll, bool ambiguous, PreparedNames* names) {
  if (forgetAll || changes.overflow || changes.forgetAll) {
    names->Clear();
    return;
  }
  for (size_t i = 0; i < changes.size; ++i) {
    const NameChanges::Change& c = changes.changes[i];
    // Where the readings of the text differ, what it prepared is not sure.
    if (c.add && !ambiguous) {
      names->Add(c.name);
    } else {
      names->Remove(c.name);
    }
  }
}

}  // namespace

bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest) {
  if (verb.size() == 3 && verb == "set") return HasWord(digest, "password");
  if (verb.size() == 5 && verb == "alter") return digest.find("alter user") != std::string_view::npos;
  if (verb.size() == 6 && verb == "create") return digest.find("create user") != std::string_view::npos;
  return false;
}

SecretCheck CheckText(std::string_view text, std::string_view database, PreparedNames* names) {
  return CheckTextWithWords(text, SecretWordsIn(text), database, names);
}

SecretCheck CheckTextWithWords(std::string_view text, uint32_t words, std::string_view database,
                               PreparedNames* names) {
  SecretCheck out;
  out.words = words;
  const Schema schema = database.empty()              ? Schema::kUnknown
                        : IsWord(database, "mysql") ? Schema::kMysql
                                                      : Schema::kOther;
  out.commentSecrets = (words & kSecretNameWord) != 0;
  // A name such as secret or token counts in code only as a user
  // variable's.
  const bool variable = (words & kSecretNameWord) != 0 && text.find('@') != std::string_view::npos;
  if (schema != Schema::kMysql && (words & kCodeWord) == 0 && !variable) return out;
  NameChanges changes;
  StatementScan primary(text, Reading{true, true}, schema, names, &changes);
  out.withhold = primary.Run();
  // Where a backslash stands in a literal, the literal ends elsewhere when
  // the server does not read backslashes as escapes (NO_BACKSLASH_ESCAPES)
  // or does not read double quotes as string quotes (ANSI_QUOTES, where
  // names take no escapes): the same bytes may be a literal under one
  // reading and the statement that carries a secret under another.
  const bool backslash = text.find('\\') != std::string_view::npos;
  const bool quote = text.find('"') != std::string_view::npos;
  if (!out.withhold && backslash) {
    out.withhold = StatementScan(text, Reading{false, true}, schema, names, nullptr).Run() ||
                   (quote && StatementScan(text, Reading{true, false}, schema, names, nullptr).Run());
  }
  if (names != nullptr) {
    // A withheld text is not read to its end: whatever it prepared is
    // forgotten.
    const bool forgetAll = primary.body() || (out.withhold && (words & kPrepareWord) != 0);
    ApplyNames(changes, forgetAll, backslash || quote, names);
  }
  return out;
}

bool TextMayCarrySecret(std::string_view text, std::string_view database) {
  return CheckText(text, database, nullptr).withhold;
}

}  // namespace zq::agents::proto::mysql::sensitive

// Reads the statements of one text, token by token under one reading of
// its quotes, for the forms that carry a secret. sensitive.h says which;
// this is the machinery behind CheckText.
//
// Contract:
// - Run() answers whether any statement of the text (split at ";", each
//   compound body read as a whole) may carry a secret. It stops at the
//   first one that does.
// - It reads `names` (may be null: no name is known) and never changes it:
//   what the text does to SQL-level prepared names is collected as
//   NameChanges, for the caller to apply once every reading is done.
// - Views point into the text. No allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/proto/mysql/sensitive/prepared_names.h"
#include "agents/proto/mysql/sensitive/text_case.h"
#include "agents/proto/mysql/sensitive/tokens.h"

namespace zq::agents::proto::mysql::sensitive {

// The current database as far as unqualified account tables go.
enum class Schema : uint8_t { kUnknown, kMysql, kOther };

// PREPARE and DEALLOCATE PREPARE of the text, in order.
struct NameChanges {
  static constexpr size_t kMax = 4;
  struct Change {
    std::string_view name;
    bool add = false;  // prepared from a literal; otherwise forgotten
  };
  std::array<Change, kMax> changes{};
  size_t size = 0;
  bool overflow = false;  // more than kMax: forget every name
  bool forgetAll = false;  // a compound body may prepare any name

  void Note(std::string_view name, bool add) {
    if (size == kMax) {
      overflow = true;
      return;
    }
    changes[size++] = {name, add};
  }
};

// What one statement holds, as far as secrets go.
struct Statement {
  static constexpr size_t kLead = 4;
  std::array<std::string_view, kLead> lead{};  // first words, as written
  size_t words = 0;
  // The first word, for the tests made on every token.
  enum class Kind : uint8_t { kOther, kDdl, kInsert, kSet, kPrepare, kExecute, kDeallocate, kUse };
  Kind kind = Kind::kOther;
  bool setStatement = false;  // SET STATEMENT ... FOR
  // CREATE / ALTER: the kind of object (table, user, server, procedure...).
  std::string_view object;
  bool objectDone = false;
  uint8_t definer = 0;  // where a DEFINER = user@host clause stands

  bool passwordWord = false;      // a word holding "password" (MASTER_PASSWORD too)
  bool identifiedClause = false;  // IDENTIFIED BY / VIA / WITH
  bool identifiedWord = false;    // the word IDENTIFIED anywhere
  bool literalKeyWord = false;    // a key word inside a literal (dynamic SQL)
  bool literalSecretName = false; // "password", "pwd"... inside a literal
  bool secretCall = false;        // PASSWORD(...), AES_ENCRYPT(...) and the like
  bool writes = false;            // INSERT, UPDATE, or a leading REPLACE
  bool secretTable = false;       // mysql.user and the other account tables
  bool unknownSchemaTable = false;  // one of them named alone, the database unknown
  bool credentialWord = false;    // Password, authentication_string, Priv
  bool accountTableNamed = false; // an account table named at all
  bool useMysql = false, useOther = false;
  bool forSeen = false;           // SET STATEMENT ... FOR: the statement behind it began
  bool passwordColumn = false;    // a column password, passwd or pwd named at all
  bool passwordCompare = false;   // ... compared with or assigned a value
  bool passwordListed = false;    // ... in the column list of an INSERT / REPLACE
  bool valuesClause = false;      // VALUES, VALUE, SELECT or SET of an INSERT began
  bool value = false;             // a literal, a number or a "?" marker
  bool userVariable = false;      // @name
  bool secretVariable = false;    // @password, @pwd, @secret...
  bool connectionOption = false;  // CONNECTION = '...', OPTION_LIST = '...'
  bool secretSystemVariable = false;  // wsrep_sst_auth
  bool selectSeen = false;
  // Dynamic SQL.
  bool prepareNamed = false, prepareFromSeen = false;
  std::string_view prepareName;
  bool deallocateNamed = false;
  bool executeNamed = false, executeImmediate = false, immediateLiteral = false;
  std::string_view executeName;
  bool usingSeen = false;

  bool Lead(size_t i, std::string_view w) const {
    return i < words && i < kLead && lead[i].size() == w.size() && IsWord(lead[i], w);
  }
  bool Sensitive(bool body) const;
};

class StatementScan {
 public:
  StatementScan(std::string_view text, Reading reading, Schema schema, const PreparedNames* names,
                NameChanges* changes)
      : tokens_(text, reading), schema_(schema), names_(names), changes_(changes) {}

  bool Run();
  // Whether a compound body began (it may prepare any name).
  bool body() const { return body_; }

 private:
  bool endStatement();
  void resetName() { afterSchema_ = afterSchemaDot_ = afterDot_ = false; }
  void name(std::string_view n);
  void word(const Token& t);
  // CREATE / ALTER before the kind of object: true when t is stepped over.
  bool objectToken(const Token& t);
  // What the token means by the tokens before it (an index prefix, a
  // CONNECTION string, a user variable's name, the object of a DDL
  // statement); true when that is all it is.
  bool contextToken(const Token& t);
  void token(const Token& t);
  void literal(const Token& t);
  void columnName(std::string_view n);
  void dynamicSql(const Token& t);

  Tokenizer tokens_;
  Schema schema_;
  const PreparedNames* names_;
  NameChanges* changes_;  // null: not collected
  Statement st_;
  bool body_ = false;  // a compound body began: every later statement is read as one
  bool literalInText_ = false;
  bool unknownExecute_ = false;  // EXECUTE ... USING of a statement not known to be harmless
  // The tokens just before this one.
  TokenKind prevKind_ = TokenKind::kPunct;
  std::string_view prevText_;
  size_t prevEnd_ = SIZE_MAX;
  bool prevValue_ = false, prevOperatorAfterValue_ = false, prevPasswordColumn_ = false, prevIdentified_ = false;
  bool passwordColumnNow_ = false;
  bool prevOpensList_ = true;  // "(" or "," (an index's key parts)
  // A word that names a secret function was the last token; "(" makes it
  // a call, except for an index prefix (password(8)) in DDL.
  bool pendingCall_ = false, pendingCallInList_ = false;
  uint8_t prefix_ = 0;  // 1: "(" of a possible index prefix read; 2: its number read
  bool afterSchema_ = false, afterSchemaDot_ = false, afterDot_ = false;
  uint8_t variable_ = 0;    // 1: "@" read, a user variable's name may follow
  uint8_t connection_ = 0;  // 1: CONNECTION or OPTION_LIST read; 2: and "="
  size_t depth_ = 0;        // parentheses open
  size_t tokensIn_ = 0;     // tokens of the statement before this one
  size_t prepareSourceAt_ = 0;  // PREPARE name FROM: the index of what follows FROM
  bool prepareFromLiteral_ = false;
};

}  // namespace zq::agents::proto::mysql::sensitive

#include "agents/proto/mysql/sensitive/statement_scan.h"

#include "agents/proto/mysql/sensitive/secret_words.h"
#include "agents/proto/mysql/sensitive/text_case.h"

namespace zq::agents::proto::mysql::sensitive {
namespace {

template <size_t N>
bool OneOf(std::string_view w, const std::string_view (&set)[N]) {
  for (std::string_view s : set) {
    if (IsWord(w, s)) return true;
  }
  return false;
}

// The tables whose rows hold account passwords (as hashes or plugin data),
// replication passwords and the passwords of federated servers.
bool IsSecretTable(std::string_view n) {
  static constexpr std::string_view kTables[] = {"user", "global_priv", "servers", "slave_master_info",
                                                 "password_history"};
  return OneOf(n, kTables);
}

// Application columns that hold their users' passwords.
bool IsPasswordColumn(std::string_view n) {
  static constexpr std::string_view kColumns[] = {"password", "passwd", "pwd"};
  return OneOf(n, kColumns);
}

// Functions whose arguments are passwords or encryption keys.
bool IsSecretFunction(std::string_view w) {
  static constexpr std::string_view kFunctions[] = {
      "aes_encrypt", "aes_decrypt", "des_encrypt", "des_decrypt", "encrypt", "encode", "decode",
      "validate_password_strength", "kdf"};
  return EndsNoCase(w, "password") || OneOf(w, kFunctions) || StartsNoCase(w, "keyring_");
}

bool IsNumber(std::string_view w) { return !w.empty() && w[0] >= '0' && w[0] <= '9'; }

// Words before the kind of object in CREATE / ALTER.
bool IsObjectModifier(std::string_view w) {
  static constexpr std::string_view kModifiers[] = {
      "or",   "replace",   "aggregate", "temporary", "online",  "offline", "ignore", "unique",
      "fulltext", "spatial", "algorithm", "sql",     "security", "invoker", "merge",  "undefined",
      "temptable", "current_user", "definer"};
  return OneOf(w, kModifiers);
}

bool IsRoutine(std::string_view object) {
  static constexpr std::string_view kRoutines[] = {"procedure", "function", "trigger", "event", "package"};
  return OneOf(object, kRoutines);
}

// Statements that open a compound statement (MariaDB runs them outside
// stored programs too).
bool IsCompoundLead(std::string_view w) {
  static constexpr std::string_view kLeads[] = {"if", "while", "loop", "repeat", "case", "for", "declare"};
  return OneOf(w, kLeads);
}

bool IsOperator(const Token& t) {
  if (t.kind == TokenKind::kWord) {
    static constexpr std::string_view kWords[] = {"like", "in", "regexp", "rlike", "between"};
    return OneOf(t.text, kWords);
  }
  return t.kind == TokenKind::kPunct && (t.text == "=" || t.text == "<" || t.text == ">" || t.text == "!");
}

bool Punct(const Token& t, char c) { return t.kind == TokenKind::kPunct && t.text[0] == c; }

Statement::Kind KindOf(std::string_view first) {
  using K = Statement::Kind;
  if (IsWord(first, "create") || IsWord(first, "alter")) return K::kDdl;
  if (IsWord(first, "insert") || IsWord(first, "replace")) return K::kInsert;
  if (IsWord(first, "set")) return K::kSet;
  if (IsWord(first, "prepare")) return K::kPrepare;
  if (IsWord(first, "execute")) return K::kExecute;
  if (IsWord(first, "deallocate") || IsWord(first, "drop")) return K::kDeallocate;
  if (IsWord(first, "use")) return K::kUse;
  return K::kOther;
}

}  // namespace

bool Statement::Sensitive(bool body) const {
  // CREATE/ALTER USER, GRANT ... IDENTIFIED BY/VIA/WITH.
  if (identifiedClause) return true;
  // The argument of a password or key function is the secret, whatever
  // the statement (SELECT, DO, UPDATE ... SET c = AES_ENCRYPT(...)).
  if (secretCall) return true;
  if (writes && (secretTable || (unknownSchemaTable && credentialWord))) return true;
  const bool ddl = Lead(0, "create") || Lead(0, "alter");
  if (ddl && IsWord(object, "user")) return true;
  // Dynamic SQL carries its statement as a literal (or builds it in one).
  if ((Lead(0, "execute") || Lead(0, "prepare") || userVariable) && literalKeyWord) return true;
  if (secretVariable && value) return true;
  if ((passwordCompare || passwordListed) && value) return true;
  if (Lead(0, "set") && (Lead(1, "password") || secretSystemVariable)) return true;
  const bool named = passwordWord || literalSecretName;
  // CHANGE MASTER / REPLICATION SOURCE, START SLAVE / REPLICA /
  // GROUP_REPLICATION with a login.
  if (Lead(0, "change") && (Lead(1, "master") || Lead(1, "replication")) && named) return true;
  if (Lead(0, "start") && named) return true;
  if (ddl && IsWord(object, "server") && named) return true;
  // Connection strings of FEDERATED, CONNECT and SPIDER tables.
  if (ddl && (connectionOption || literalSecretName)) return true;
  // A stored program or compound statement holds statements of any kind:
  // anything that names a secret counts.
  if (body && (passwordWord || identifiedWord || literalKeyWord || accountTableNamed || passwordColumn ||
               secretVariable || connectionOption || secretSystemVariable)) {
    return true;
  }
  return false;
}

bool StatementScan::Run() {
  Token t;
  while (tokens_.Next(&t)) {
    if (t.kind == TokenKind::kPunct && t.text == ";") {
      if (endStatement()) return true;
      continue;
    }
    token(t);
  }
  if (endStatement()) return true;
  // EXECUTE ... USING of a statement not known: its values, and any
  // variable the text sets, may be the secrets of a withheld statement.
  return unknownExecute_ && literalInText_;
}

bool StatementScan::endStatement() {
  // A possible index prefix left open is a call after all.
  if (prefix_ != 0) st_.secretCall = true;
  if (st_.usingSeen) {
    const bool known = st_.executeImmediate ? st_.immediateLiteral
                                            : (names_ != nullptr && names_->Contains(st_.executeName));
    if (!known) unknownExecute_ = true;
  }
  if (changes_ != nullptr) {
    if (st_.prepareNamed) changes_->Note(st_.prepareName, st_.prepareFromSeen && prepareFromLiteral_);
    if (st_.deallocateNamed) changes_->Note(st_.prepareName, false);
    if (body_) changes_->forgetAll = true;
  }
  if (st_.Sensitive(body_)) return true;
  if (st_.useMysql) schema_ = Schema::kMysql;
  if (st_.useOther) schema_ = Schema::kOther;
  st_ = Statement{};
  resetName();
  prevKind_ = TokenKind::kPunct;
  prevText_ = {};
  prevEnd_ = SIZE_MAX;
  prevValue_ = prevOperatorAfterValue_ = prevPasswordColumn_ = prevIdentified_ = false;
  prevOpensList_ = true;
  pendingCall_ = pendingCallInList_ = false;
  prefix_ = variable_ = connection_ = 0;
  depth_ = 0;
  tokensIn_ = 0;
  prepareFromLiteral_ = false;
  return false;
}

// A name (a word or a quoted name): the account tables, qualified by the
// mysql schema or named alone in it.
void StatementScan::name(std::string_view n) {
  if (IsSecretTable(n)) {
    if (afterSchemaDot_ || (schema_ == Schema::kMysql && !afterDot_)) {
      st_.secretTable = st_.accountTableNamed = true;
    } else if (schema_ == Schema::kUnknown && !afterDot_) {
      st_.unknownSchemaTable = true;
    }
  }
  if (st_.words == 1 && st_.kind == Statement::Kind::kUse) (IsWord(n, "mysql") ? st_.useMysql : st_.useOther) = true;
  const bool schema = IsWord(n, "mysql");
  resetName();
  afterSchema_ = schema;
}

void StatementScan::columnName(std::string_view n) {
  if (!IsPasswordColumn(n)) return;
  st_.passwordColumn = true;
  passwordColumnNow_ = true;
  // 'x' = password
  if (prevOperatorAfterValue_) st_.passwordCompare = true;
  // INSERT INTO t (name, password) VALUES (...)
  if (st_.kind == Statement::Kind::kInsert && !st_.valuesClause && depth_ > 0) st_.passwordListed = true;
}

// CREATE / ALTER: the words before the kind of object (OR REPLACE,
// DEFINER = user@host, ALGORITHM = ..., UNIQUE...) are stepped over.
bool StatementScan::objectToken(const Token& t) {
  switch (st_.definer) {
    case 1:  // DEFINER read: "=" expected
      st_.definer = 2;
      if (Punct(t, '=')) return true;
      [[fallthrough]];
    case 2:  // the user
      st_.definer = 3;
      return true;
    case 3:  // "@" and the host may follow
      if (Punct(t, '@')) {
        st_.definer = 4;
        return true;
      }
      st_.definer = 0;
      break;
    case 4:
      st_.definer = 0;
      return true;
    default:
      break;
  }
  if (t.kind == TokenKind::kWord && IsWord(t.text, "definer")) {
    st_.definer = 1;
    return true;
  }
  if (t.kind == TokenKind::kWord && IsObjectModifier(t.text)) return true;
  if (t.kind == TokenKind::kPunct && (t.text == "=" || t.text == "(" || t.text == ")")) return true;
  st_.objectDone = true;
  if (t.kind != TokenKind::kWord) return false;
  st_.object = t.text;
  if (IsRoutine(st_.object)) body_ = true;
  return false;
}

void StatementScan::dynamicSql(const Token& t) {
  const bool nameToken = t.kind == TokenKind::kWord || t.kind == TokenKind::kName;
  const std::string_view n = t.kind == TokenKind::kName ? t.Body() : t.text;
  using K = Statement::Kind;
  if (st_.kind == K::kPrepare) {
    if (tokensIn_ == 1 && nameToken) {
      st_.prepareNamed = true;
      st_.prepareName = n;
    } else if (st_.prepareNamed && !st_.prepareFromSeen && t.kind == TokenKind::kWord && IsWord(t.text, "from")) {
      st_.prepareFromSeen = true;
      prepareSourceAt_ = tokensIn_ + 1;
    } else if (st_.prepareFromSeen && tokensIn_ == prepareSourceAt_) {
      prepareFromLiteral_ = t.kind == TokenKind::kString;
    }
  } else if (st_.kind == K::kExecute) {
    if (tokensIn_ == 1 && t.kind == TokenKind::kWord && IsWord(t.text, "immediate")) {
      st_.executeImmediate = true;
    } else if (tokensIn_ == 1 && nameToken) {
      st_.executeNamed = true;
      st_.executeName = n;
    } else if (st_.executeImmediate && tokensIn_ == 2) {
      st_.immediateLiteral = t.kind == TokenKind::kString;
    } else if (t.kind == TokenKind::kWord && IsWord(t.text, "using")) {
      st_.usingSeen = true;
    }
  } else if (st_.kind == K::kDeallocate && tokensIn_ == 2 && nameToken && st_.Lead(1, "prepare")) {
    st_.deallocateNamed = true;
    st_.prepareName = n;
  }
}

void StatementScan::word(const Token& t) {
  const std::string_view w = t.text;
  // SET STATEMENT var = value [, ...] FOR statement: what follows FOR is
  // the statement that runs.
  if (st_.setStatement && !st_.forSeen && IsWord(w, "for")) {
    st_.forSeen = true;
    st_.lead = {};
    st_.words = 0;
    st_.kind = Statement::Kind::kOther;
    st_.setStatement = false;
    tokensIn_ = SIZE_MAX;  // the next token is the first of the statement
    return;
  }
  if (IsWord(w, "insert") || IsWord(w, "update") || (st_.words == 0 && IsWord(w, "replace"))) st_.writes = true;
  if (st_.words < Statement::kLead) st_.lead[st_.words] = w;
  ++st_.words;
  if (st_.words == 1) {
    st_.kind = KindOf(w);
    if (IsCompoundLead(w)) body_ = true;
  }
  if (st_.words == 2 && st_.kind == Statement::Kind::kSet && IsWord(w, "statement")) st_.setStatement = true;
  if (st_.words == 3 && st_.Lead(0, "begin") && st_.Lead(1, "not") && st_.Lead(2, "atomic")) body_ = true;
  if (ContainsNoCase(w, "password")) st_.passwordWord = st_.credentialWord = true;
  if (IsWord(w, "authentication_string") || IsWord(w, "priv")) st_.credentialWord = true;
  if (IsWord(w, "wsrep_sst_auth")) st_.secretSystemVariable = true;
  if (IsWord(w, "identified")) st_.identifiedWord = true;
  if (prevIdentified_ && (IsWord(w, "by") || IsWord(w, "via") || IsWord(w, "with"))) st_.identifiedClause = true;
  if (IsWord(w, "select")) st_.selectSeen = true;
  if (st_.kind == Statement::Kind::kInsert &&
      (IsWord(w, "values") || IsWord(w, "value") || IsWord(w, "select") || IsWord(w, "set"))) {
    st_.valuesClause = true;
  }
  if (IsWord(w, "connection") || IsWord(w, "option_list")) connection_ = 1;
}

void StatementScan::literal(const Token& t) {
  st_.value = true;
  literalInText_ = true;
  const std::string_view body = t.Body();
  const uint32_t kinds = SecretWordsIn(body);
  if (kinds & kCodeWord) st_.literalKeyWord = true;
  if (kinds & kSecretNameWord) st_.literalSecretName = true;
  if (connection_ != 0) st_.connectionOption = true;
  // A double-quoted word may be a name under ANSI_QUOTES; a name never
  // leads a statement, so it only counts as a key word, and as a name
  // where names count.
  if (t.text[0] == '"') {
    if (ContainsNoCase(body, "password")) st_.passwordWord = st_.credentialWord = true;
    name(body);
    columnName(body);
  } else {
    resetName();
  }
}

bool StatementScan::contextToken(const Token& t) {
  // An index prefix in DDL: password(8) is a key part, not a call.
  if (prefix_ == 1) {
    prefix_ = t.kind == TokenKind::kWord && IsNumber(t.text) ? 2 : 0;
    if (prefix_ == 0) st_.secretCall = true;
  } else if (prefix_ == 2) {
    prefix_ = 0;
    if (!Punct(t, ')')) st_.secretCall = true;
  }
  // CONNECTION [=] 'string'
  if (connection_ == 1 && Punct(t, '=')) {
    connection_ = 2;
  } else if (connection_ != 0 && t.kind != TokenKind::kString) {
    connection_ = 0;
  }
  // @name is a user variable; @@name a system one; user@host and
  // 'user'@'host' (no blank before the "@") an account.
  bool variableName = false;
  if (variable_ == 1) {
    variable_ = 0;
    if (t.kind != TokenKind::kPunct && t.begin == prevEnd_) variableName = true;
  }
  if (Punct(t, '@')) {
    const bool account = prevEnd_ == t.begin && prevKind_ != TokenKind::kPunct;
    const bool system = prevEnd_ == t.begin && prevKind_ == TokenKind::kPunct && prevText_ == "@";
    variable_ = account || system ? 0 : 1;
  }
  bool skip = false;
  if (variableName) {
    const std::string_view n = t.kind == TokenKind::kWord ? t.text : t.Body();
    st_.userVariable = true;
    if (IsSecretName(n)) st_.secretVariable = true;
    if (t.kind == TokenKind::kString) literalInText_ = true;
    skip = true;
  }
  if (!skip && st_.kind == Statement::Kind::kDdl && !st_.objectDone) {
    skip = objectToken(t);
  }
  return skip;
}

void StatementScan::token(const Token& t) {
  const bool wasPendingCall = pendingCall_, callInList = pendingCallInList_;
  pendingCall_ = false;
  const bool afterPasswordColumn = prevPasswordColumn_;
  passwordColumnNow_ = false;
  bool isValue = false;
  const bool op = IsOperator(t);

  if (!contextToken(t)) {
    switch (t.kind) {
      case TokenKind::kWord:
        if (IsNumber(t.text)) {
          st_.value = true;
          literalInText_ = true;
          isValue = true;
          resetName();
          break;
        }
        name(t.text);
        word(t);
        columnName(t.text);
        if (afterPasswordColumn && op) st_.passwordCompare = true;
        if (IsSecretFunction(t.text)) {
          pendingCall_ = true;
          pendingCallInList_ = prevOpensList_;
        }
        break;
      case TokenKind::kString:
        literal(t);
        isValue = true;
        break;
      case TokenKind::kName: {
        const std::string_view body = t.Body();
        if (ContainsNoCase(body, "password")) st_.passwordWord = st_.credentialWord = true;
        if (t.text[0] == '"') {
          const uint32_t kinds = SecretWordsIn(body);
          if (kinds & kCodeWord) st_.literalKeyWord = true;
          if (kinds & kSecretNameWord) st_.literalSecretName = true;
        }
        name(body);
        columnName(body);
        break;
      }
      case TokenKind::kPunct:
        if (t.text == "(") {
          ++depth_;
          if (wasPendingCall) {
            const bool ddl = IsWord(st_.object, "table") || IsWord(st_.object, "index");
            if (ddl && callInList && !st_.selectSeen) {
              prefix_ = 1;
            } else {
              st_.secretCall = true;
            }
          }
        } else if (t.text == ")") {
          if (depth_ > 0) --depth_;
        } else if (t.text == "?") {
          st_.value = true;
          isValue = true;
        } else if (t.text == ":" && st_.words == 1 && tokensIn_ == 1) {
          body_ = true;  // label: BEGIN ... END
        }
        if (afterPasswordColumn && op) st_.passwordCompare = true;
        if (t.text == ".") {
          const bool schema = afterSchema_;
          resetName();
          afterSchemaDot_ = schema;
          afterDot_ = true;
        } else {
          resetName();
        }
        break;
    }
    dynamicSql(t);
  }

  prevOperatorAfterValue_ = op && (prevValue_ || prevOperatorAfterValue_);
  prevValue_ = isValue;
  prevPasswordColumn_ = passwordColumnNow_;
  prevIdentified_ = t.kind == TokenKind::kWord && IsWord(t.text, "identified");
  prevOpensList_ = t.kind == TokenKind::kPunct && (t.text == "(" || t.text == ",");
  prevKind_ = t.kind;
  prevText_ = t.text;
  prevEnd_ = t.end;
  ++tokensIn_;
}

}  // namespace zq::agents::proto::mysql::sensitive

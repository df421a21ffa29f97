// Statements whose text may carry a secret and must not leave the agent.
//
// Contract:
// - QueryTextMayContainSensitiveData is a pure test on the digester's verb
//   (lower case) and the digest: SET with the word password (SET PASSWORD,
//   SET @password; not validate_password.policy or old_passwords), ALTER
//   USER, CREATE USER.
// - CheckText reads the statement text as the client sent it, statement by
//   statement, so that a secret in any statement of a multi-statement text
//   is found whatever the digest options strip or cut. Its withhold verdict
//   covers:
//   - account statements (CREATE/ALTER USER, GRANT ... IDENTIFIED BY/VIA/
//     WITH, SET PASSWORD), replication logins (CHANGE MASTER, START SLAVE /
//     REPLICA / GROUP_REPLICATION with a password), federated servers
//     (CREATE/ALTER SERVER), connection strings of tables (CONNECTION=,
//     OPTION_LIST=, a table option literal naming a password) and
//     wsrep_sst_auth;
//   - calls of password and key functions (PASSWORD, OLD_PASSWORD,
//     AES_ENCRYPT/DECRYPT, DES_ENCRYPT/DECRYPT, ENCRYPT, ENCODE, DECODE,
//     VALIDATE_PASSWORD_STRENGTH, KDF, keyring_*) in any statement, except
//     an index prefix such as password(8) in CREATE/ALTER TABLE or INDEX;
//   - writes (INSERT, REPLACE, UPDATE) of the account tables mysql.user,
//     global_priv, servers, slave_master_info and password_history;
//     unqualified ones count while `database` is mysql (or after USE mysql
//     in the text), and, while the database is unknown (`database` empty),
//     when the statement also names a credential column;
//   - a value (literal, number or "?") compared with or assigned to a
//     column named password, passwd or pwd, or listed under one in an
//     INSERT / REPLACE;
//   - dynamic SQL: EXECUTE IMMEDIATE, PREPARE, or a statement that sets a
//     user variable (SET @s, SELECT ... INTO @s, @s :=) whose literals name
//     any of the above; a user variable named as a secret (@password,
//     @pwd, @secret_key...) with a value; EXECUTE name USING of a name that
//     `names` does not hold, or EXECUTE IMMEDIATE of a non-literal with
//     USING, when the text holds any literal (the values, or a variable
//     set in the same text);
//   - the statements of a stored program or compound statement (CREATE
//     PROCEDURE / FUNCTION / TRIGGER / EVENT / PACKAGE, BEGIN NOT ATOMIC,
//     IF, WHILE, a label...) that name any secret word at all.
//   The statement behind SET STATEMENT ... FOR is judged as itself. The
//   text is read with backslashes as escapes and, when it holds a
//   backslash, also as the server reads it under NO_BACKSLASH_ESCAPES or
//   ANSI_QUOTES: any reading that finds a secret counts. Versioned comments
//   (/*! */, /*M! */) are code. It costs one case-insensitive scan for key
//   words (secret_words.h); only texts holding one (or any text while the
//   database is mysql) are lexed further.
// - commentSecrets says that the text names a secret somewhere, so that a
//   comment may hold one: the caller masks them (comment_secrets.h).
// - `names` (may be null) is the connection's set of SQL-level prepared
//   names known to be harmless; CheckText updates it for the PREPARE and
//   DEALLOCATE PREPARE statements of the text (a withheld one, one prepared
//   from a variable, or any within a compound body is forgotten).
// - A withhold verdict means the decoder withholds the statement's text;
//   its digest and id are still reported (with their literals masked, see
//   literal_mask.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "agents/proto/mysql/sensitive/prepared_names.h"

namespace zq::agents::proto::mysql::sensitive {

bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest);

struct SecretCheck {
  bool withhold = false;
  bool commentSecrets = false;
  uint32_t words = 0;  // the key words of the text (SecretWordsIn)
};

SecretCheck CheckText(std::string_view text, std::string_view database, PreparedNames* names);
// The same for a text whose key words are known (a text of the same shape,
// core/digest/shape_key.h, holds the same ones: the digits it differs in
// are in no key word).
SecretCheck CheckTextWithWords(std::string_view text, uint32_t words, std::string_view database,
                               PreparedNames* names);

// The withhold verdict alone, with no prepared name known.
bool TextMayCarrySecret(std::string_view text, std::string_view database = {});

}  // namespace zq::agents::proto::mysql::sensitive

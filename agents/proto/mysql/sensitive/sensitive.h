// Statements whose text may carry a password and must not leave the agent.
//
// Contract:
// - QueryTextMayContainSensitiveData is a pure test on the digester's verb
//   (lower case) and the digest.
// - TextMayCarrySecret is a pure test on the statement text as the client
//   sent it, statement by statement, so that a secret in any statement of a
//   multi-statement text is found whatever the digest options strip or cut.
//   It finds account statements (CREATE/ALTER USER, GRANT ... IDENTIFIED,
//   SET PASSWORD), replication and federated-server passwords, dynamic SQL
//   that names them, arguments of password functions (PASSWORD(...),
//   OLD_PASSWORD(...)) in any statement, and writes (INSERT, REPLACE,
//   UPDATE) that name the account tables mysql.user, mysql.global_priv or
//   mysql.servers; unqualified ones count while `database` (the
//   connection's current one) is mysql, or after a USE mysql in the text.
//   The statement behind SET STATEMENT ... FOR is judged as itself. The text
//   is read with backslashes as escapes and, when it holds a backslash,
//   also as the server reads it under NO_BACKSLASH_ESCAPES or ANSI_QUOTES:
//   any reading that finds a secret counts. It costs one case-insensitive
//   scan for the words "passw", "identified" and "mysql"; only texts
//   holding one of them (or any text while the database is mysql) are
//   lexed further.
// - A true result of either means the decoder withholds the statement's
//   text; its digest and id are still reported (with their literals
//   masked, see literal_mask.h).
#pragma once

#include <string_view>

namespace zq::agents::proto::mysql::sensitive {

bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest);

bool TextMayCarrySecret(std::string_view text, std::string_view database = {});

}  // namespace zq::agents::proto::mysql::sensitive

// The words that make a statement text worth reading closely for secrets.
//
// Contract:
// - SecretWordsIn(text) says, as a set of SecretWord bits, which kinds of
//   key word the text holds anywhere (in code, literals or comments, in any
//   letter case). It is a pure function, allocation-free, and runs on every
//   statement: almost all of them hold none and cost one pass over their
//   bytes in blocks of 16 or 32.
// - A key word is found as a substring: "passw" in MASTER_PASSWORD,
//   "crypt" in AES_DECRYPT, "mysql" in mysql.user. Finding one is no
//   verdict: the statement scan decides what it means where it stands.
#pragma once

#include <cstdint>
#include <string_view>

namespace zq::agents::proto::mysql::sensitive {

enum SecretWord : uint32_t {
  // Words of statements, functions, tables, columns and clauses that may
  // carry a secret (password and pwd among them): the text is read token
  // by token.
  kCodeWord = 1u << 0,
  // Names of secrets (password, pwd, secret, token, credential): a comment
  // pair or a user variable so named holds one.
  kSecretNameWord = 1u << 1,
  // PREPARE (also in DEALLOCATE PREPARE): the text may name SQL-level
  // prepared statements.
  kPrepareWord = 1u << 2,
};

uint32_t SecretWordsIn(std::string_view text);

// The block tests behind SecretWordsIn, for tests and benchmarks: byte
// shuffles of 32 or 16 positions where the processor has them
// (HaveWideShuffle, HaveShuffle; a call without them is not allowed), plain
// compares otherwise. All give the same answer for every text.
namespace detail {
bool HaveShuffle();
bool HaveWideShuffle();
uint32_t SecretWordsInWideShuffled(std::string_view text);
uint32_t SecretWordsInShuffled(std::string_view text);
uint32_t SecretWordsInPortable(std::string_view text);
}  // namespace detail

// Whether a name (of a comment pair, a tag or a user variable) names a
// secret: it holds "passw", "pwd", "secret", "token" or "credential", in
// any letter case.
bool IsSecretName(std::string_view name);

}  // namespace zq::agents::proto::mysql::sensitive

// A statement text cut into the tokens the server would see, under one
// reading of its quotes.
//
// Contract:
// - A Reading says whether a backslash escapes the next byte inside a
//   string literal (off under sql_mode NO_BACKSLASH_ESCAPES) and whether a
//   double quote opens a string literal (off under ANSI_QUOTES, where it
//   opens a name). The agent cannot always know which of them the server
//   uses, so callers that must not be wrong try every one.
// - Tokens are words (letters, digits, "_", "$" and bytes from 0x80),
//   quoted strings and names (quotes included; an unterminated one runs to
//   the end of the text; a doubled quote stays inside), and single bytes of
//   anything else. Whitespace and comments ("#" and "-- " to the end of
//   the line, "/* ... */") are stepped over. A versioned comment ("/*!" or
//   MariaDB's "/*M!") is code to the server: its version digits and its
//   closing "*/" are stepped over and its content is cut into tokens.
// - Views point into the text, which must outlive them. No allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zq::agents::proto::mysql::sensitive {

struct Reading {
  bool backslashEscapes = true;
  bool doubleQuoteString = true;
};

enum class TokenKind : uint8_t { kWord, kString, kName, kPunct };

struct Token {
  TokenKind kind = TokenKind::kPunct;
  size_t begin = 0, end = 0;  // the token's bytes in the text, quotes included
  std::string_view text;      // the same bytes
  // Between the quotes of a string or name (to the end when unterminated).
  std::string_view Body() const;
};

class Tokenizer {
 public:
  Tokenizer(std::string_view text, Reading reading) : t_(text), reading_(reading) {}

  // The next token; false at the end of the text.
  bool Next(Token* out);

 private:
  // Steps over whitespace and comments from i_.
  void skipGaps();
  size_t quotedEnd(size_t at, char q, bool escapes) const;

  std::string_view t_;
  Reading reading_;
  size_t i_ = 0;
  bool inVersioned_ = false;
};

inline bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<uint8_t>(c) >= 0x80;
}

}  // namespace zq::agents::proto::mysql::sensitive

#include "agents/proto/mysql/sensitive/tokens.h"

namespace zq::agents::proto::mysql::sensitive {

std::string_view Token::Body() const {
  if (kind != TokenKind::kString && kind != TokenKind::kName) return text;
  // Unterminated: no closing quote to leave out.
  const bool closed = text.size() >= 2 && text.back() == text.front();
  // Closed "'ab'" gives substr(1, 2) = "ab"; unterminated "'ab" gives substr(1, 2) = "ab" too; a
  // lone "'" gives an empty body.
  return text.substr(1, text.size() - (closed ? 2 : 1));
}

size_t Tokenizer::quotedEnd(size_t at, char q, bool escapes) const {
  const size_t n = t_.size();
  size_t j = at + 1;
  while (j < n) {
    // A backslash takes the byte after it along, so an escaped quote never ends the token.
    if (escapes && t_[j] == '\\') {
      j += 2;
      continue;
    }
    if (t_[j] == q) {
      // A doubled quote, as in 'it''s', stays inside the token and does not end it.
      if (j + 1 < n && t_[j + 1] == q) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return n;
}

void Tokenizer::skipGaps() {
  const size_t n = t_.size();
  while (i_ < n) {
    const char c = t_[i_];
    // Space and every control byte count as whitespace.
    if (static_cast<uint8_t>(c) <= 0x20) {
      ++i_;
    } else if (c == '#' || (c == '-' && i_ + 1 < n && t_[i_ + 1] == '-' &&
                            (i_ + 2 == n || static_cast<uint8_t>(t_[i_ + 2]) <= 0x20))) {
      while (i_ < n && t_[i_] != '\n') ++i_;
    } else if (c == '/' && i_ + 1 < n && t_[i_ + 1] == '*') {
      size_t k = i_ + 2;
      if (k < n && t_[k] == 'M' && k + 1 < n && t_[k + 1] == '!') ++k;
      if (k < n && t_[k] == '!') {
        // Versioned: the server runs what it holds.
        i_ = k + 1;
        while (i_ < n && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
        inVersioned_ = true;
      } else {
        const size_t close = t_.find("*/", i_ + 2);
        i_ = close == std::string_view::npos ? n : close + 2;
      }
    } else if (inVersioned_ && c == '*' && i_ + 1 < n && t_[i_ + 1] == '/') {
      i_ += 2;
      inVersioned_ = false;
    } else {
      return;
    }
  }
}

bool Tokenizer::Next(Token* out) {
  skipGaps();
  const size_t n = t_.size();
  if (i_ >= n) return false;
  const size_t b = i_;
  const char c = t_[b];
  // With doubleQuoteString off, '"' falls through to the name branch below.
  if (c == '\'' || (c == '"' && reading_.doubleQuoteString)) {
    out->kind = TokenKind::kString;
    i_ = quotedEnd(b, c, reading_.backslashEscapes);
  } else if (c == '`' || c == '"') {
    out->kind = TokenKind::kName;
    // Names never take backslash escapes, whatever the Reading says.
    i_ = quotedEnd(b, c, false);
  } else if (IsWordByte(c)) {
    out->kind = TokenKind::kWord;
    while (i_ < n && IsWordByte(t_[i_])) ++i_;
  } else {
    out->kind = TokenKind::kPunct;
    ++i_;
  }
  if (i_ > n) i_ = n;
  out->begin = b;
  out->end = i_;
  out->text = t_.substr(b, i_ - b);
  return true;
}

}  // namespace zq::agents::proto::mysql::sensitive

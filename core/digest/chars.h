// Byte classes shared by every digest rule. The digester only ever sees
// bytes up to 126 (larger ones are blanked first), but the classes are
// defined for every byte value so that no rule can misread one.
#pragma once

#include <cstdint>

namespace zq::core::digest {

inline bool IsSpace(uint8_t c) { return c <= 0x20 || c == 0xA0; }
inline bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool IsLower(uint8_t c) { return c >= 'a' && c <= 'z'; }
inline bool IsUpper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
inline bool IsLetter(uint8_t c) { return IsLower(c) || IsUpper(c); }
inline bool IsAlnum(uint8_t c) { return IsLetter(c) || IsDigit(c); }
inline bool IsWordChar(uint8_t c) { return IsAlnum(c) || c == '_'; }
inline bool IsHexLetter(uint8_t c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool IsHexDigit(uint8_t c) { return IsDigit(c) || IsHexLetter(c); }
inline bool IsSign(uint8_t c) { return c == '+' || c == '-'; }
inline uint8_t ToLower(uint8_t c) { return IsUpper(c) ? static_cast<uint8_t>(c + 32) : c; }

// Bytes that may start or continue a value after a VALUES/FIELD list:
// " # % * + - / 0-9 ; < = > A-Z _ ` a-z
inline bool IsValueChar(uint8_t c) {
  switch (c) {
    case '"': case '#': case '%': case '*': case '+': case '-': case '/':
    case ';': case '<': case '=': case '>': case '_': case '`':
      return true;
    default:
      return IsAlnum(c);
  }
}

inline bool IsValueOperator(uint8_t c) {
  switch (c) {
    case '*': case '+': case '-': case '/': case '<': case '=': case '>': case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace zq::core::digest

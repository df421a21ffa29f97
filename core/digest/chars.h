// Byte classes shared by every digest rule. The digester only ever sees
// bytes up to 126 (larger ones are blanked first), but the classes are
// defined for every byte value so that no rule can misread one.
#pragma once

#include <cstdint>

namespace zq::core::digest {

constexpr bool IsSpace(uint8_t c) { return c <= 0x20 || c == 0xA0; }
constexpr bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
constexpr bool IsLower(uint8_t c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsUpper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLetter(uint8_t c) { return IsLower(c) || IsUpper(c); }
constexpr bool IsAlnum(uint8_t c) { return IsLetter(c) || IsDigit(c); }
constexpr bool IsWordChar(uint8_t c) { return IsAlnum(c) || c == '_'; }
constexpr bool IsHexLetter(uint8_t c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool IsHexDigit(uint8_t c) { return IsDigit(c) || IsHexLetter(c); }
constexpr bool IsSign(uint8_t c) { return c == '+' || c == '-'; }
constexpr uint8_t ToLower(uint8_t c) { return IsUpper(c) ? static_cast<uint8_t>(c + 32) : c; }

// Bytes that may start or continue a value after a VALUES/FIELD list:
// " # % * + - / 0-9 ; < = > A-Z _ ` a-z
constexpr bool IsValueChar(uint8_t c) {
  switch (c) {
    case '"': case '#': case '%': case '*': case '+': case '-': case '/':
    case ';': case '<': case '=': case '>': case '_': case '`':
      return true;
    default:
      return IsAlnum(c);
  }
}

constexpr bool IsValueOperator(uint8_t c) {
  switch (c) {
    case '*': case '+': case '-': case '/': case '<': case '=': case '>': case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace zq::core::digest

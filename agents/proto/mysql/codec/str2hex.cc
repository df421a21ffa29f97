/*
 * Renders bytes for logs as a braced view with each non-printable byte shown as a dot, followed by
 * a braced hex dump only when some byte was replaced; "a\n" gives {a.}{610a}.
 */
#include "agents/proto/mysql/codec/str2hex.h"

namespace zq::agents::proto::mysql {

std::string str2hex(std::string_view bytes) {
  std::string out = "{";
  bool replaced = false;
  for (unsigned char c : bytes) {
    if (c < 32 || c > 126) {
      out += '.';
      replaced = true;
    } else {
      out += char(c);
    }
  }
  out += '}';
  if (replaced) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '{';
    for (unsigned char c : bytes) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    out += '}';
  }
  return out;
}

}  // namespace zq::agents::proto::mysql

#include "agents/proto/mysql/sensitive/literal_mask.h"

#include <vector>

#include "agents/proto/mysql/sensitive/tokens.h"

namespace zq::agents::proto::mysql::sensitive {
namespace {

// Marks the bytes of the string literals of one reading with bit `bit`.
void markLiterals(std::string_view text, Reading reading, uint8_t bit, std::vector<uint8_t>* marks) {
  Tokenizer tokens(text, reading);
  Token t;
  while (tokens.Next(&t)) {
    if (t.kind != TokenKind::kString) continue;
    for (size_t i = t.begin; i < t.end; ++i) (*marks)[i] |= bit;
  }
}

}  // namespace

bool MaskLiterals(std::string_view text, bool ansiQuotes, std::string* masked) {
  // A text without a backslash or a double quote reads the same every way.
  if (text.find_first_of("\\\"") == std::string_view::npos) return false;
  constexpr uint8_t kDigester = 1, kOther = 2;
  std::vector<uint8_t> marks(text.size(), 0);
  const Reading readings[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  const Reading digester{true, !ansiQuotes};
  for (const Reading& r : readings) {
    const bool own = r.backslashEscapes == digester.backslashEscapes && r.doubleQuoteString == digester.doubleQuoteString;
    markLiterals(text, r, own ? kDigester : kOther, &marks);
  }
  bool differ = false;
  for (uint8_t m : marks) {
    if (m == kOther) {
      differ = true;
      break;
    }
  }
  if (!differ) return false;
  masked->assign(text);
  for (size_t i = 0; i < text.size(); ++i) {
    if (marks[i] == 0) continue;
    (*masked)[i] = i > 0 && marks[i - 1] != 0 ? ' ' : '?';
  }
  return true;
}

}  // namespace zq::agents::proto::mysql::sensitive

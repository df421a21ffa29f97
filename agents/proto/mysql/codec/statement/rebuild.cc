/*
 * Splices SQL literals into a prepared text. It first counts "?" marks up to the number of values
 * and returns the empty text if there are too few. It then replaces the first n marks in order and
 * keeps the rest, including any surplus marks.
 */
#include "agents/proto/mysql/codec/statement/rebuild.h"

namespace zq::agents::proto::mysql::statement {

std::string rebuildQuery(std::string_view text, const std::vector<Value>& values, uint64_t queryId,
                         LineWriter notes) {
  const size_t n = values.size();
  size_t found = 0;
  for (size_t at = text.find('?'); at != std::string_view::npos && found < n; at = text.find('?', at + 1)) {
    ++found;
  }
  if (found < n) {
    if (queryId != 0) {
      Note(notes, "rebuildQuery {} parameter mismatch: {} arguments and {} parameters!", queryId, found, n);
    }
    return {};
  }
  std::string out;
  out.reserve(text.size() + 8 * n);
  size_t from = 0;
  for (const Value& v : values) {
    // Every search here succeeds, because the count above found at least n marks.
    const size_t at = text.find('?', from);
    out.append(text.substr(from, at - from));
    AppendLiteral(v, &out);
    from = at + 1;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace zq::agents::proto::mysql::statement

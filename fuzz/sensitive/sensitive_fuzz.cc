// Fuzz target of the secret check and the statement analysis around it.
// The first byte picks the connection's database (another, mysql or not
// known), ANSI quotes, the tag delimiters and the command (query or
// prepare); the rest is a run of statement texts on one connection,
// separated by zero bytes, so that SQL-level prepared names carry from one
// to the next. Properties: never crashes or reads outside the text; the
// key-word scans agree; a withheld text is empty with its reason; a text
// that is kept differs from the original only by masked comment values,
// gains no "?" (parameter markers) and masks to itself again; no tag
// is named as a secret; the prepared names stay bounded.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/query_analysis.h"
#include "agents/proto/mysql/sensitive/comment_secrets.h"
#include "agents/proto/mysql/sensitive/literal_mask.h"
#include "agents/proto/mysql/sensitive/prepared_names.h"
#include "agents/proto/mysql/sensitive/secret_words.h"

namespace mysql = zq::agents::proto::mysql;
namespace sensitive = zq::agents::proto::mysql::sensitive;

namespace {

// A broken property names itself before the abort.
void Check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "property broken at line %d\n", line);
  std::abort();
}

void OneStatement(std::string_view text, uint8_t mode, const mysql::DecoderSettings& settings,
                  const mysql::DecoderRuntime& runtime, sensitive::PreparedNames* names) {
  const uint32_t words = sensitive::SecretWordsIn(text);
  Check(sensitive::detail::SecretWordsInPortable(text) == words);
  if (sensitive::detail::HaveShuffle()) Check(sensitive::detail::SecretWordsInShuffled(text) == words);
  if (sensitive::detail::HaveWideShuffle()) Check(sensitive::detail::SecretWordsInWideShuffled(text) == words);

  std::string masked;
  if (sensitive::MaskLiterals(text, (mode & 0x04) != 0, &masked)) Check(masked.size() == text.size());

  static constexpr std::string_view kDatabases[] = {"app", "mysql", "", "unknown_database"};
  std::string payload(1, (mode & 0x10) ? char(22) : char(3));
  payload.append(text);
  const uint32_t flags = (mode & 0x04) ? mysql::kAnsiQuotesFlag : 0;
  const mysql::QueryAnalysis a = mysql::AnalyzeQuery(std::span<char>(payload.data(), payload.size()), flags,
                                                     kDatabases[mode & 3], settings, runtime, names);
  Check(names->size() <= sensitive::PreparedNames::kCapacity);
  if (!a.accepted) return;
  for (const auto& t : a.tags) Check(!sensitive::IsSecretName(t.Name));
  if (a.textEmptyReason.str() == "sensitive-data") {
    Check(a.text.empty());
    return;
  }
  // A mask holds no "?": a masked value may take one away, never add one.
  Check(std::count(a.text.begin(), a.text.end(), '?') <= std::count(text.begin(), text.end(), '?'));
  if (a.text != text) {
    Check(a.text.find(sensitive::kCommentSecretMask) != std::string::npos);
    std::string again = a.text;
    const auto& d = settings.digest.tagDelimiters;
    sensitive::MaskCommentSecrets(&again, d.GetSeparator(), d.GetSplit());
    Check(again == a.text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  static const mysql::DecoderSettings plain;
  static const mysql::DecoderSettings delimited = [] {
    mysql::DecoderSettings s;
    (void)s.digest.SetTagDelimiters(":,");
    return s;
  }();
  static const mysql::DecoderRuntime runtime;
  const mysql::DecoderSettings& settings = (mode & 0x08) ? delimited : plain;
  sensitive::PreparedNames names;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (true) {
    const size_t end = rest.find('\0');
    OneStatement(rest.substr(0, end), mode, settings, runtime, &names);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}

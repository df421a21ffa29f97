// Fuzz target of the digester. The first two bytes pick the flags and a
// settings profile, the rest is the query text. Properties: never crashes
// or reads outside the text, the digest is never longer than the text,
// and no digest byte is above 126.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/digest/mysql/custom_digest.h"
#include "core/digest/settings.h"

namespace digest = zq::core::digest;

namespace {

// Flag bits worth mixing: quotes, every stripping switch, tag modes,
// spare-hex and multi-statement truncation.
constexpr uint32_t kFlagChoices[] = {0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800,
                                     0x10000, 0x40000, 0x100000, 0x200000, 0x400000, 0x800000, 0x1000000};

void profile(uint8_t p) {
  digest::ResetSettings();
  if (p & 0x01) digest::SetMaxDigestLength(1 + (p >> 3));
  if (p & 0x02) digest::SetPfxCollapse({"tmp_", "X"});
  if (p & 0x04) digest::SetStopwords({"limit", "fr"});
  if (p & 0x08) {
    digest::SetDigestFlagTriggers(digest::SqlDigestFlags(0x1002A0), {" from big ", "select"});
  }
  if (p & 0x10) {
    (void)digest::SetColumnStripRegexp("o", {});
    (void)digest::SetTablesStripRegexp("t");
    (void)digest::SetWhereClauseStripRegexp("=");
  }
  if (p & 0x20) (void)digest::SetPreserveLiteralRegexp((p & 0x40) ? "*" : "ab[0-9]+");
  if (p & 0x80) {
    (void)digest::SetTagDelimiters(":,=;");
    digest::SetDenylistedTags({"uuid"});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t flags = 0;
  for (int i = 0; i < 8; ++i) {
    if (data[0] & (1u << i)) flags |= kFlagChoices[(i * 2 + (data[1] & 1)) % 15];
  }
  profile(data[1]);
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  auto r = digest::mysql::CustomDigest(std::span<char>(text.data(), text.size()), digest::SqlDigestFlags(flags));
  if (r.digest.size() > size - 2) std::abort();
  if (!r.digest.empty() && r.digest.data() != text.data()) std::abort();
  for (char c : r.digest) {
    if (static_cast<uint8_t>(c) > 126) std::abort();
  }
  if (r.verb.size() > text.size()) std::abort();
  return 0;
}

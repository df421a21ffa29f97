/*
 * Parses the replay's command line in one pass: each argument is matched by prefix against the
 * known options, values are checked at once and the first bad one ends parsing with an error
 * naming it; other arguments are capture files, kept in order.
 */
#include "tools/zq-replay/options.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "fmt/format.h"
#include "xnet/addr.h"
#include "xnet/quote.h"

namespace zq::tools::replay {
namespace {

bool takeValue(std::string_view arg, std::string_view name, std::string_view* value) {
  // Matches a prefix only, so "--binding" without "=" is not taken here and falls through to the
  // unknown-option error.
  if (arg.substr(0, name.size()) != name) return false;
  *value = arg.substr(name.size());
  return true;
}

absl::Status bad(std::string text) { return absl::InvalidArgumentError(std::move(text)); }

}  // namespace

absl::StatusOr<ReplayOptions> ParseReplayOptions(const std::vector<std::string>& args) {
  ReplayOptions o;
  std::string binds;
  for (const std::string& a : args) {
    std::string_view v;
    if (takeValue(a, "--binding=", &v)) {
      if (v.empty()) return bad("empty --binding");
      size_t start = 0;
      for (;;) {
        const size_t comma = v.find(',', start);
        const std::string_view item = v.substr(start, comma == std::string_view::npos ? v.npos : comma - start);
        // Items are checked with allowZero, so "0:3306" is accepted; an empty item, as after a
        // trailing comma, is rejected.
        if (!xnet::getIPandPort(item, true)) {
          return bad(fmt::format("bad --binding item {}: not an IP address and port", xnet::Quote(item)));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      // Repeated --binding options are joined in argument order into one comma list.
      if (!binds.empty()) binds += ",";
      binds += v;
    } else if (takeValue(a, "--max-digest-length=", &v)) {
      const std::string s(v);
      char* end = nullptr;
      // errno is reset so an ERANGE left by an earlier call is not taken for this one's overflow.
      errno = 0;
      const long long n = std::strtoll(s.c_str(), &end, 10);
      if (s.empty() || *end != '\0' || errno == ERANGE || n < kMinReplayDigestLength ||
          n > kMaxReplayDigestLength) {
        return bad(fmt::format("bad --max-digest-length {}: a whole number from {} to {}", xnet::Quote(s),
                               kMinReplayDigestLength, kMaxReplayDigestLength));
      }
      o.maxDigestLength = n;
    } else if (a == "--no-text") {
      o.withText = false;
    } else if (a == "--metrics") {
      o.metrics = true;
    } else if (takeValue(a, "--host-id=", &v)) {
      const std::string s(v);
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(s.c_str(), &end, 10);
      // A leading minus is rejected by hand, since strtoull accepts it and returns the negated
      // value.
      if (s.empty() || s[0] == '-' || *end != '\0' || errno == ERANGE || n == 0) {
        return bad(fmt::format("bad --host-id {}: a whole number from 1", xnet::Quote(s)));
      }
      o.hostId = n;
    } else if (!a.empty() && a[0] == '-') {
      return bad("unknown option " + a);
    } else {
      o.files.push_back(a);
    }
  }
  // Checked after every argument, so an unknown option or bad value is reported before a missing
  // file.
  if (o.files.empty()) return bad("no capture file");
  if (!binds.empty()) o.binds = binds;
  return o;
}

}  // namespace zq::tools::replay

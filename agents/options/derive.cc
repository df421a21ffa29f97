/*
 * Turns option values into the settings ConfigInit stores: clamped lengths, a subsampling
 * multiplier, a capture mode number, debugged query ids, bind texts built from interface
 * addresses, a filtered fetched configuration and durations from seconds. ReadUnsigned is the
 * digit parser under both the debug ids and the interface ports, each piece first passed through
 * Trim. The functions keep no state; besides their results they write log lines, and CaptureModeOf
 * also rewrites its argument.
 */
#include "agents/options/derive.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "log/log.h"
#include "xnet/addr.h"
#include "xnet/quote.h"

namespace zq::agents::options {
namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Digits of one base only, no sign, no prefix, no underscores.
std::optional<std::string> ReadUnsigned(const std::string& s, int base, uint64_t* out) {
  const std::string prefix = "strconv.ParseUint: parsing " + xnet::Quote(s) + ": ";
  if (s.empty()) return prefix + "invalid syntax";
  uint64_t n = 0;
  for (char c : s) {
    int d;
    // Letters fold to lower case and count from 10, so 'A' and 'a' are both 10, and 'g' in base 16
    // is refused by the d >= base check.
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l >= '0' && l <= '9') d = l - '0';
    else if (l >= 'a' && l <= 'z') d = l - 'a' + 10;
    else return prefix + "invalid syntax";
    if (d >= base) return prefix + "invalid syntax";
    // n*base+d fits in 64 bits exactly when n <= (max-d)/base; in base 10, n = 1844674407370955161
    // still takes digit 5, reaching the maximum, but not digit 6.
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return prefix + "value out of range";
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = n;
  return std::nullopt;
}

}  // namespace

// Non-positive and too-large lengths both become the ceiling: 0 and 70000 give 63488, while 4096
// stays.
int64_t ClampSampleLength(int64_t n) { return n <= 0 || n > kMaxSampleLength ? kMaxSampleLength : n; }


uint64_t SubsamplingMultiplier(uint64_t exponent, bool scaling) {
  if (!scaling) return 1;
  // A shift by 64 or more is undefined in C++, so those exponents give 0; exponent 3 gives 8.
  return exponent < 64 ? uint64_t(1) << exponent : 0;
}

std::optional<int> CaptureModeOf(std::string& mode) {
  // Lower-cases the caller's string in place, so the option stored back reads "async" when given
  // as "ASYNC".
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
  if (mode == "sync") return 0;
  if (mode == "async") return 1;
  if (mode == "auto") return 2;
  return std::nullopt;
}

std::map<uint64_t, bool> ParseDebugQueries(const std::string& text) {
  std::map<uint64_t, bool> ids;
  size_t start = 0;
  // The <= reads the piece after the last blank, or the whole text when there is none; repeated
  // blanks give empty pieces, skipped below.
  while (start <= text.size()) {
    size_t blank = text.find(' ', start);
    if (blank == std::string::npos) blank = text.size();
    const std::string piece = Trim(std::string_view(text).substr(start, blank - start));
    start = blank + 1;
    if (piece.empty()) continue;
    uint64_t id = 0;
    // Decimal is tried first, so a 16-digit all-decimal piece such as "0000000000000010" is 10,
    // not 16.
    if (!ReadUnsigned(piece, 10, &id) && id != 0) {
      ids[id] = true;
      continue;
    }
    id = 0;
    auto hexErr = ReadUnsigned(piece, 16, &id);
    // Hexadecimal needs exactly 16 digits and a nonzero value; zero is never kept in either form.
    if (!hexErr && piece.size() == 16 && id != 0) {
      ids[id] = true;
      continue;
    }
    // hexErr is empty when the digits parsed but the length or value was refused, hence "<nil>".
    log::Warnf("debugQueries({}) parsing error for [{}]: {}", text, piece, hexErr.value_or("<nil>"));
  }
  return ids;
}

std::vector<std::string> ParseIfaceBinding(const std::string& text, bool includeIPv6,
                                           const proto::tcp::sniffer::InterfaceLister& lister) {
  std::vector<std::string> result;
  std::set<std::string> taken;
  bool invalid = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(start, comma - start);
    start = comma + 1;
    // The last colon splits pattern from port; a colon first (no pattern) or last (no port) makes
    // the item invalid.
    const size_t colon = item.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= item.size()) {
      invalid = true;
      continue;
    }
    const std::string pattern = Trim(std::string_view(item).substr(0, colon));
    const std::string port = Trim(std::string_view(item).substr(colon + 1));
    uint64_t p = 0;
    // A non-empty ReadUnsigned result is a parse error; ports must be decimal 1 to 65534.
    if (pattern.empty() || port.empty() || ReadUnsigned(port, 10, &p) || p == 0 || p >= 65535) {
      invalid = true;
      continue;
    }
    for (const auto& ip : proto::tcp::sniffer::SniffableDeviceIPs(pattern, includeIPv6, lister)) {
      const std::string addr = xnet::IPString(ip);
      // IPv6 addresses contain colons, so they are bracketed to keep the port separable:
      // [2001:db8::5]:3306.
      const std::string bind = addr.find(':') != std::string::npos ? "[" + addr + "]:" + port : addr + ":" + port;
      if (taken.insert(bind).second) result.push_back(bind);
    }
  }
  std::string list = "[";
  for (size_t i = 0; i < result.size(); ++i) list += (i ? " " : "") + result[i];
  list += "]";
  // An invalid item only turns the log line into a warning; the valid items' binds are still
  // returned.
  if (invalid) {
    log::Warnf("parseIfaceBinding: invalid interface/port in {}; result={}", xnet::Quote(text), list);
  } else {
    log::Printf("parseIfaceBinding: {} -> {}", xnet::Quote(text), list);
  }
  return result;
}

void DropRemoteOnlyForbidden(std::map<std::string, std::string>& fetched) {
  for (const char* name : kRemoteForbidden) {
    if (fetched.erase(name)) log::Warnf("ignoring option {} in the configuration fetched from the API", name);
  }
}

std::optional<std::chrono::nanoseconds> SecondsToDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  const double ns = seconds * 1e9;
  // 9.2e18 stays below the int64 maximum of about 9.22e18, so the cast is defined; this caps the
  // option at 9.2e9 seconds.
  if (ns >= 9.2e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

config::Rule<double> SecondsRule() {
  return [](const double& v) -> std::optional<std::string> {
    if (SecondsToDuration(v)) return std::nullopt;
    return "it must be a number of seconds from 0 to 9.2e+09";
  };
}

}  // namespace zq::agents::options

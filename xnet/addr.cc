/*
 * Parses and formats IP addresses and address-port texts: GetIP copies the text into a
 * NUL-terminated stack buffer for inet_pton and folds IPv4-mapped IPv6 into 4-byte IPv4;
 * getIPandPort and SplitHostAndPort split off the port through ParsePort; IPString and WithPort
 * write the canonical text, and GetOrResolveBindStr falls back from a literal address to a DNS
 * lookup.
 */
#include "xnet/addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace zq::xnet {
namespace {

// Longest address text inet_pton can accept, with room to spare.
constexpr size_t kMaxIPText = 63;

bool IsV4Mapped(const uint8_t* b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

IP FromV6Bytes(const uint8_t* b) {
  IP ip;
  if (IsV4Mapped(b)) {
    std::memcpy(ip.b.data(), b + 12, 4);
    ip.len = 4;
  } else {
    std::memcpy(ip.b.data(), b, 16);
    ip.len = 16;
  }
  return ip;
}

std::string WithPort(const IP& ip, uint16_t port) {
  if (ip.Is4()) return IPString(ip) + ":" + std::to_string(port);
  // Appended in order rather than "[" + IPString(ip): gcc 12 at -O3 takes
  // that insert at the front for an overlapping copy (-Wrestrict).
  std::string text = "[";
  text += IPString(ip);
  text += "]:";
  text += std::to_string(port);
  return text;
}

}  // namespace

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so v never wraps: "65536" fails on its last digit, while "007"
    // gives 7.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<IP> GetIP(std::string_view text) {
  // Texts of zero or one character fail, so a lone "[" never reaches the bracket strip below.
  if (text.size() <= 1) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  if (text.empty() || text.size() > kMaxIPText) return std::nullopt;
  // The view is not NUL-terminated, so it is copied into a buffer one byte longer than the length
  // limit.
  char buf[kMaxIPText + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IP ip;
  if (inet_pton(AF_INET, buf, ip.b.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  uint8_t v6[16];
  if (inet_pton(AF_INET6, buf, v6) == 1) return FromV6Bytes(v6);
  return std::nullopt;
}

std::string IPString(const IP& ip) {
  if (ip.len == 4) {
    return std::to_string(ip.b[0]) + "." + std::to_string(ip.b[1]) + "." +
           std::to_string(ip.b[2]) + "." + std::to_string(ip.b[3]);
  }
  if (ip.len != 16) return "";
  uint16_t w[8];
  // Groups are read big-endian from byte pairs, as IPv6 text writes them.
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(ip.b[2 * i] << 8 | ip.b[2 * i + 1]);
  // RFC 5952: compress the first longest run of two or more zero groups.
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // Only a strictly longer run replaces the best, so of two equal runs the first is compressed.
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0", not "::".
  if (bestLen < 2) best = -1;
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the whole run; the next group then needs no colon since out already ends with "::".
      // For 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5, giving "2001:db8::1".
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(hex, sizeof hex, "%x", w[i]);
    out += hex;
  }
  return out;
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? IPString(*ip) : std::string();
}

std::optional<IPPort> getIPandPort(std::string_view text, bool allowZero) {
  // Three characters can succeed only as "0:N", so that length passes just with allowZero.
  if (text.size() < 3 || (text.size() == 3 && !allowZero)) return std::nullopt;
  if (text.front() == '[') {
    std::string_view rest = text.substr(1);
    size_t sep = rest.find("]:");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view addr = rest.substr(0, sep), port = rest.substr(sep + 2);
    // Exactly two parts: a second "]:" makes the text unusable.
    if (port.find("]:") != std::string_view::npos) return std::nullopt;
    if (addr.size() <= 1 || port.empty()) return std::nullopt;
    auto ip = GetIP(addr);
    auto p = ParsePort(port);
    if (!ip || !p) return std::nullopt;
    return IPPort{*ip, *p};
  }
  size_t first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  size_t last = text.rfind(':');
  std::string_view addr = text.substr(0, last), port = text.substr(last + 1);
  if (first == last) {
    if (addr.size() > 6 && !port.empty()) {
      auto ip = GetIP(addr);
      auto p = ParsePort(port);
      if (!ip || !p) return std::nullopt;
      return IPPort{*ip, *p};
    }
    // "0:port" becomes the IPv6 unspecified address: sixteen zero bytes with len 16.
    if (allowZero && addr == "0") {
      auto p = ParsePort(port);
      if (!p) return std::nullopt;
      IP any;
      any.len = 16;
      return IPPort{any, *p};
    }
    return std::nullopt;
  }
  // Several colons without brackets: the port follows the last one, so "::1:3306" gives address
  // ::1 and port 3306.
  auto ip = GetIP(addr);
  auto p = ParsePort(port);
  if (!ip || !p) return std::nullopt;
  return IPPort{*ip, *p};
}

std::string GetBindStr(std::string_view text) {
  auto ap = getIPandPort(text, true);
  return ap ? WithPort(ap->ip, ap->port) : std::string();
}

HostPort SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return {};
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) return {};
  std::string_view host = text.substr(0, colon);
  // One bracket is stripped from each end independently; any bracket left inside the host then
  // rejects it.
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {};
  auto port = ParsePort(text.substr(colon + 1));
  if (!port) return {};
  return HostPort{std::string(host), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  std::string bind = GetBindStr(text);
  if (!bind.empty()) return {bind};
  HostPort hp = SplitHostAndPort(text);
  if (hp.host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // Only the name is looked up; the port always comes from the text.
  if (getaddrinfo(hp.host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> out;
  char buf[INET6_ADDRSTRLEN];
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const void* src = nullptr;
    if (ai->ai_family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(ai->ai_family, src, buf, sizeof buf) == nullptr) continue;
    // Each result is parsed again, so mapped addresses fold to IPv4 and texts take GetBindStr's
    // form; families other than IPv4 and IPv6 are skipped.
    auto ip = GetIP(buf);
    if (!ip) continue;
    out.push_back(WithPort(*ip, hp.port));
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace zq::xnet

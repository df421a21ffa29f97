/*
 * Implements PerHost's rule lists and routing. AddFromString sorts each comma-separated entry into
 * networks, single addresses, "*." zones or literal host names. DialerFor checks an IP literal
 * only against the first two lists and any other host only against the last two, giving the bypass
 * dialer on a match and the default otherwise. ParseIP stores IPv4-mapped addresses as 4 bytes on
 * both sides, so they compare with IPv4 entries.
 */
#include "xnet/proxy/per_host.h"

#include <arpa/inet.h>

#include <cstring>

namespace zq::xnet::proxy {
namespace {

// Parses an IP address as Go's net.ParseIP does (no brackets, no zone);
// IPv4-mapped IPv6 addresses give 4 bytes so they compare with IPv4 entries.
bool ParseIP(std::string_view text, uint8_t out[16], uint8_t* len) {
  // The 63-byte cap leaves room in the 64-byte copy for the terminating NUL that inet_pton needs.
  if (text.empty() || text.size() > 63) return false;
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (inet_pton(AF_INET, buf, out) == 1) {
    *len = 4;
    return true;
  }
  uint8_t v6[16];
  if (inet_pton(AF_INET6, buf, v6) != 1) return false;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kMapped, 12) == 0) {
    std::memcpy(out, v6 + 12, 4);
    *len = 4;
  } else {
    std::memcpy(out, v6, 16);
    *len = 16;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

void PerHost::AddFromString(std::string_view text) {
  for (;;) {
    size_t comma = text.find(',');
    // Entries are trimmed; empty ones, as in ",,", are skipped.
    std::string_view piece = Trim(text.substr(0, comma));
    if (!piece.empty()) {
      if (piece.find('/') != std::string_view::npos) {
        size_t slash = piece.find('/');
        Net n{};
        std::string_view bits = piece.substr(slash + 1);
        bool ok = ParseIP(piece.substr(0, slash), n.ip, &n.len) && !bits.empty() && bits.size() <= 3;
        int b = 0;
        for (char c : bits) {
          if (c < '0' || c > '9') ok = false;
          b = b * 10 + (c - '0');
        }
        // A v4-mapped network written in IPv6 form counts its prefix over 128.
        bool mappedForm = piece.substr(0, slash).find(':') != std::string_view::npos && n.len == 4;
        if (mappedForm) b -= 96;
        // An entry with a prefix past 32 or 128 bits or an unparsable part is dropped silently, as
        // with "bad/99".
        if (ok && b >= 0 && b <= n.len * 8) {
          n.bits = b;
          bypassNetworks_.push_back(n);
        }
      } else if (Addr a{}; ParseIP(piece, a.ip, &a.len)) {
        bypassIPs_.push_back(a);
      } else if (piece.starts_with("*.")) {
        std::string zone(piece.substr(1));
        if (zone.ends_with(".")) zone.pop_back();
        if (!zone.starts_with(".")) zone.insert(zone.begin(), '.');
        bypassZones_.push_back(zone);
      } else {
        std::string host(piece);
        if (host.ends_with(".")) host.pop_back();
        bypassHosts_.push_back(host);
      }
    }
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
}

const std::shared_ptr<Dialer>& PerHost::DialerFor(std::string_view host) const {
  uint8_t ip[16];
  uint8_t len = 0;
  if (ParseIP(host, ip, &len)) {
    for (const Net& n : bypassNetworks_) {
      if (n.len != len) continue;
      int full = n.bits / 8, rest = n.bits % 8;
      if (std::memcmp(ip, n.ip, full) != 0) continue;
      if (rest != 0) {
        uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
        if ((ip[full] & mask) != (n.ip[full] & mask)) continue;
      }
      return bypass_;
    }
    for (const Addr& a : bypassIPs_) {
      if (a.len == len && std::memcmp(a.ip, ip, len) == 0) return bypass_;
    }
    return def_;
  }
  for (const std::string& zone : bypassZones_) {
    if (host.ends_with(zone)) return bypass_;
    // Zone ".internal" matches "a.b.internal" by suffix and "internal" by this equality, but not
    // "xinternal".
    if (host == std::string_view(zone).substr(1)) return bypass_;
  }
  for (const std::string& h : bypassHosts_) {
    if (h == host) return bypass_;
  }
  return def_;
}

absl::StatusOr<Conn> PerHost::Dial(std::string_view network, std::string_view address, Deadline deadline) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.status();
  return DialerFor(hp->first)->Dial(network, address, deadline);
}

}  // namespace zq::xnet::proxy

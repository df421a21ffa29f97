/*
 * Speaks the client side of SOCKS5. Dial checks the network kind, reaches the proxy through the
 * forward dialer over "tcp", and runs Handshake. Handshake sends the method greeting, runs the
 * optional user/password exchange and the CONNECT request, then reads and discards the bound
 * address and port, so the connection starts at the destination's bytes. Every handshake failure
 * becomes an Unavailable status whose text names the step and the proxy address.
 */
#include "xnet/proxy/socks5.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace zq::xnet::proxy {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthNone = 0;
constexpr uint8_t kAuthPassword = 2;
constexpr uint8_t kAuthUnacceptable = 255;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;

const char* ReplyText(uint8_t code) {
  static const char* const kTexts[] = {
      "",
      "general failure",
      "connection forbidden",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  // Codes 9 and up lie past the table and read "unknown error"; code 0 is never looked up.
  return code < std::size(kTexts) ? kTexts[code] : "unknown error";
}

absl::Status Err(std::string text) { return absl::UnavailableError(std::move(text)); }

// Go's strconv.Atoi: optional sign, then decimal digits.
bool Atoi(std::string_view s, long long* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Stopping once v passes 2^40 keeps v * 10 far from overflow. So "99999999999999" gives
    // "failed to parse port number", not "out of range".
    if (v > (1LL << 40)) return false;  // far outside any port; avoids overflow
    v = v * 10 + (c - '0');
  }
  *out = neg ? -v : v;
  return true;
}

}  // namespace

absl::StatusOr<Conn> Socks5::Dial(std::string_view network, std::string_view address, Deadline deadline) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return absl::InvalidArgumentError("proxy: no support for SOCKS5 proxy connections of type " + std::string(network));
  }
  // The proxy is always reached over "tcp"; the caller's network only has to pass the check above.
  auto c = forward_->Dial(network_, addr_, deadline);
  if (!c.ok()) return c.status();
  // On failure c is destroyed on return, which closes the proxy socket.
  if (auto s = Handshake(*c, address, deadline); !s.ok()) return s;  // c closes itself
  return c;
}

absl::Status Socks5::Handshake(Conn& c, std::string_view address, Deadline deadline) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.status();
  const std::string& host = hp->first;
  long long port = 0;
  if (!Atoi(hp->second, &port)) return Err("proxy: failed to parse port number: " + hp->second);
  // Atoi accepts a sign, so "-1" reaches this range check.
  if (port < 1 || port > 0xffff) return Err("proxy: port number out of range: " + hp->second);

  const std::string at = " SOCKS5 proxy at " + addr_;
  std::vector<uint8_t> buf = {kVersion};
  // Password auth is offered only when the user is non-empty and both lengths fit in one byte.
  // User "u" sends 05 02 00 02; otherwise the greeting is 05 01 00.
  if (!user_.empty() && user_.size() < 256 && password_.size() < 256) {
    buf.insert(buf.end(), {2, kAuthNone, kAuthPassword});
  } else {
    buf.insert(buf.end(), {1, kAuthNone});
  }
  if (auto s = c.WriteAll(buf.data(), buf.size(), deadline); !s.ok()) {
    return Err("proxy: failed to write greeting to" + at + ": " + std::string(s.message()));
  }
  // Four bytes serve both the 2-byte replies and the 4-byte connect reply header.
  uint8_t reply[4];
  if (auto s = c.ReadFull(reply, 2, deadline); !s.ok()) {
    return Err("proxy: failed to read greeting from" + at + ": " + std::string(s.message()));
  }
  if (reply[0] != kVersion) {
    return Err("proxy:" + at + " has unexpected version " + std::to_string(reply[0]));
  }
  if (reply[1] == kAuthUnacceptable) return Err("proxy:" + at + " requires authentication");
  // Any other selected method, such as 0, goes straight to the connect request.
  if (reply[1] == kAuthPassword) {
    // Sub-negotiation version 1, then the length-prefixed name and password: "u" and "p" give 01
    // 01 'u' 01 'p'.
    buf = {1, static_cast<uint8_t>(user_.size())};
    buf.insert(buf.end(), user_.begin(), user_.end());
    buf.push_back(static_cast<uint8_t>(password_.size()));
    buf.insert(buf.end(), password_.begin(), password_.end());
    if (auto s = c.WriteAll(buf.data(), buf.size(), deadline); !s.ok()) {
      return Err("proxy: failed to write authentication request to" + at + ": " + std::string(s.message()));
    }
    if (auto s = c.ReadFull(reply, 2, deadline); !s.ok()) {
      return Err("proxy: failed to read authentication reply from" + at + ": " + std::string(s.message()));
    }
    // Only the status byte is checked here.
    if (reply[1] != 0) return Err("proxy:" + at + " rejected username/password");
  }

  buf = {kVersion, kConnect, 0};
  uint8_t ip6[16];
  in_addr ip4;
  if (inet_pton(AF_INET, host.c_str(), &ip4) == 1) {
    buf.push_back(kAtypIPv4);
    auto* b = reinterpret_cast<const uint8_t*>(&ip4);
    buf.insert(buf.end(), b, b + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), ip6) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip6, kMapped, 12) == 0) {
      buf.push_back(kAtypIPv4);
      buf.insert(buf.end(), ip6 + 12, ip6 + 16);
    } else {
      buf.push_back(kAtypIPv6);
      buf.insert(buf.end(), ip6, ip6 + 16);
    }
  } else {
    // The name's length must fit in the one length byte.
    if (host.size() > 255) return Err("proxy: destination hostname too long: " + host);
    buf.push_back(kAtypDomain);
    buf.push_back(static_cast<uint8_t>(host.size()));
    buf.insert(buf.end(), host.begin(), host.end());
  }
  // The port goes big-endian: 3306 = 0x0cea gives 0c ea.
  buf.push_back(static_cast<uint8_t>(port >> 8));
  buf.push_back(static_cast<uint8_t>(port));
  if (auto s = c.WriteAll(buf.data(), buf.size(), deadline); !s.ok()) {
    return Err("proxy: failed to write connect request to" + at + ": " + std::string(s.message()));
  }
  if (auto s = c.ReadFull(reply, 4, deadline); !s.ok()) {
    return Err("proxy: failed to read connect reply from" + at + ": " + std::string(s.message()));
  }
  if (reply[1] != 0) return Err("proxy:" + at + " failed to connect: " + ReplyText(reply[1]));

  size_t bound = 0;
  // The bound address must be consumed exactly, or its bytes would be read as destination data.
  // Its length follows ATYP, and a name carries its own length byte.
  switch (reply[3]) {
    case kAtypIPv4:
      bound = 4;
      break;
    case kAtypIPv6:
      bound = 16;
      break;
    case kAtypDomain: {
      uint8_t len;
      if (auto s = c.ReadFull(&len, 1, deadline); !s.ok()) {
        return Err("proxy: failed to read domain length from" + at + ": " + std::string(s.message()));
      }
      bound = len;
      break;
    }
    default:
      return Err("proxy: got unknown address type " + std::to_string(reply[3]) + " from" + at);
  }
  // 256 bytes hold the longest bound address, a 255-byte name.
  uint8_t skip[256];
  if (bound > 0) {
    if (auto s = c.ReadFull(skip, bound, deadline); !s.ok()) {
      return Err("proxy: failed to read address from" + at + ": " + std::string(s.message()));
    }
  }
  if (auto s = c.ReadFull(skip, 2, deadline); !s.ok()) {
    return Err("proxy: failed to read port from" + at + ": " + std::string(s.message()));
  }
  return absl::OkStatus();
}

}  // namespace zq::xnet::proxy

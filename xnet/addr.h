// Address helpers: parse and normalise "address:port" texts of bindings and
// capture keys, and resolve "host:port" texts through DNS.
//
// Contract:
// - Every function is pure and thread-safe; only GetOrResolveBindStr does
//   I/O (a blocking DNS lookup bounded by the resolver's own time-outs).
// - IP values hold 4 bytes for IPv4 addresses (IPv4-mapped IPv6 addresses
//   included) and 16 bytes for every other IPv6 address.
// - GetIP and getIPandPort do not allocate, so the capture path may call them
//   per connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zq::xnet {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address. Intentionally copyable.
struct IP {
  std::array<uint8_t, 16> b{};
  uint8_t len = 0;

  std::span<const uint8_t> bytes() const { return {b.data(), len}; }
  bool Is4() const { return len == 4; }
  bool operator==(const IP&) const = default;
};

struct IPPort {
  IP ip;
  uint16_t port = 0;
  bool operator==(const IPPort&) const = default;
};

struct HostPort {
  std::string host;  // empty when the text was not usable
  uint16_t port = 0;
};

// Parses an IPv4 or IPv6 address, optionally in square brackets. Texts of
// one character or less give nothing.
std::optional<IP> GetIP(std::string_view text);

// The canonical text of GetIP's result ("10.0.0.1", "2001:db8::1"), or "".
std::string GetIPStr(std::string_view text);

// Canonical text of an address: dotted IPv4 or RFC 5952 IPv6.
std::string IPString(const IP& ip);

// Parses "a.b.c.d:port", "[v6]:port" or "v6:port" (the port after the last
// colon). With allowZero, "0:port" stands for the IPv6 unspecified address.
std::optional<IPPort> getIPandPort(std::string_view text, bool allowZero);

// Normalised "a.b.c.d:port" or "[v6]:port"; "" when the text is not an
// address and port. "0:3306" gives "[::]:3306".
std::string GetBindStr(std::string_view text);

// Splits "host:port" (host optionally in square brackets). Texts with a
// blank, ",", "@" or "!" give an empty host, as does any malformed text.
HostPort SplitHostAndPort(std::string_view text);

// One normalised text for an address and port; for "name:port", one text
// per address the name resolves to, in the resolver's order. Empty when the
// text is unusable or the lookup fails.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

// Parses a decimal port 0..65535 (digits only, leading zeros allowed).
std::optional<uint16_t> ParsePort(std::string_view text);

}  // namespace zq::xnet

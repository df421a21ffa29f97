// Bindings: the MySQL server's listening addresses as the agent watches
// them, with an optional container name.
//
// A bind is an address text in its normal form (IPv4 dotted, IPv6 in square
// brackets, an IPv4-mapped IPv6 address written as IPv4), a colon and the
// decimal port. A Bindings value always holds at least one bind; a parse
// that fails yields std::nullopt ("no value"), whose text form is empty.
//
// Text form: the binds joined by ","; with a container name
// "NAME@(bind,bind)". Container names are "HN=" + 12 lower-case hex digits
// (Docker) or "LX=" + an LXC container id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::agents::sys::ps {

class Bindings {
 public:
  // REQUIRES: binds is not empty.
  Bindings(std::vector<std::string> binds, std::string ns);

  const std::vector<std::string>& Binds() const { return bind_; }
  std::string String() const;
  // Equal text forms: same container and the same binds in the same order.
  bool Equal(const Bindings& other) const;
  std::string GetBinds() const;
  const std::string& GetNamespace() const { return namespace_; }
  // True when any bind is an IPv6 text.
  bool RequiresIPv6() const;

 private:
  std::vector<std::string> bind_;
  std::string namespace_;
};

// Text form of a value that may be absent (absent: "").
std::string String(const std::optional<Bindings>& b);

// Whether a covers b: both absent is true, one absent false; different
// container names false; a with fewer binds false, as many binds means
// Equal (order counts), more binds means every bind of b is one of a's.
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

// Parses a binding text. With resolve on, host names are looked up and the
// resulting list is sorted by text; with it off every piece must already be
// an address text and the order is kept. Nothing is trimmed: blanks, an
// empty piece or a name that does not resolve make the parse fail.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

// Normalises bind pieces one by one (without sorting): each piece must be
// accepted by the address normaliser (resolve off) or resolve to at least
// one address (resolve on). Fails on the first piece that does not.
std::optional<std::vector<std::string>> SanitizedBinds(const std::vector<std::string>& pieces,
                                                       bool resolve);

}  // namespace zq::agents::sys::ps

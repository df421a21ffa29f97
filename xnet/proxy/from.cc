/*
 * Builds dialers from a proxy URL or from environment variables. FromURL checks host and port,
 * fills in port 1080 and returns a Socks5 dialer that forwards through the given dialer.
 * FromVariable wraps this for one variable: any failure becomes null, and a PerHost layer is added
 * from NO_PROXY or no_proxy. FromEnvironment takes the first variable that yields a dialer.
 */
#include "xnet/proxy/from.h"

#include <cstdlib>

#include "xnet/proxy/per_host.h"
#include "xnet/proxy/socks5.h"

namespace zq::xnet::proxy {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool PortInRange(std::string_view p) {
  // At most five digits, so v cannot overflow; "0" and "70000" still fail the range check.
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

std::shared_ptr<Dialer> FromVariable(const char* name) {
  std::string value = Getenv(name);
  if (value.empty()) return nullptr;
  if (value.find("://") == std::string::npos) value = "socks://" + value;
  auto u = ParseURL(value);
  if (!u.ok()) return nullptr;
  auto d = FromURL(&*u, Direct());
  if (!d.ok()) return nullptr;
  std::string noProxy = Getenv("NO_PROXY");
  // An empty NO_PROXY counts as unset, so no_proxy is used instead.
  if (noProxy.empty()) noProxy = Getenv("no_proxy");
  if (noProxy.empty()) return *d;
  auto perHost = std::make_shared<PerHost>(*d, Direct());
  perHost->AddFromString(noProxy);
  return perHost;
}

}  // namespace

absl::StatusOr<std::shared_ptr<Dialer>> FromURL(const URL* u, std::shared_ptr<Dialer> forward) {
  if (u == nullptr || u->host.empty() || u->scheme.empty()) {
    return absl::InvalidArgumentError("proxy: invalid URL");
  }
  std::string host = u->host;
  // The default is appended to the host as written, so "[::1]" becomes "[::1]:1080".
  if (u->Port().empty()) host += ":1080";
  auto hp = SplitHostPort(host);
  if (!hp.ok()) return absl::InvalidArgumentError("proxy: invalid Host " + host);
  if (!PortInRange(hp->second)) return absl::InvalidArgumentError("proxy: invalid port in " + host);
  if (u->scheme == "socks" || u->scheme == "socks5") {
    return std::shared_ptr<Dialer>(std::make_shared<Socks5>(u->user, u->password, host, std::move(forward)));
  }
  return absl::InvalidArgumentError("proxy: unknown scheme: " + u->scheme);
}

std::shared_ptr<Dialer> FromEnvironment() {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    if (auto d = FromVariable(name)) return d;
  }
  return Direct();
}

}  // namespace zq::xnet::proxy

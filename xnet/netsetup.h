// NetSetup: builds the process-wide HTTP transport and default client from
// the options proxy-uri, override-os-certs and skip-certs.
//
// Contract:
// - Called once on the main task during start-up, before any request; the
//   transport, the default client and the proxy package's direct dialer are
//   read-only afterwards.
// - Proxy setting: "auto" (SOCKS_SERVER/ALL_PROXY, else HTTP_PROXY,
//   HTTPS_PROXY and NO_PROXY), "" (no proxy, whatever the environment says),
//   or a URL with scheme http, https, socks or socks5.
// - Errors: the URL parser's error, "unknown scheme <scheme>", or the
//   "proxy: ..." errors of the SOCKS5 set-up; nothing is installed then.
//   No error text shows a proxy's user name or password.
#pragma once

#include <memory>
#include <string_view>

#include "absl/status/status.h"
#include "xnet/http.h"

namespace zq::xnet {

// The client time-out of the default client and of the web API client.
inline constexpr std::chrono::seconds kClientTimeout{60};

// `timeouts` gives the transport's dial, handshake, response-header and
// idle time-outs (the defaults unless a caller, say a test, shortens them);
// its trust settings are replaced by builtinRoots and skipCerts.
absl::Status NetSetup(std::string_view proxySetting, bool builtinRoots, bool skipCerts,
                      const TransportSettings& timeouts = {});

// The installed transport; before NetSetup one without proxy and with the
// system's roots.
std::shared_ptr<Transport> DefaultTransport();
// The platform-style default client: 60 s per request, redirects followed.
std::shared_ptr<Client> DefaultClient();

// The built-in trust roots (PEM text of public root certificates, taken
// from the build machine's CA bundle when the program was built).
std::string_view BuiltinRootsPEM();
// Number of certificates in a PEM text.
size_t CountPEMCertificates(std::string_view pem);

}  // namespace zq::xnet

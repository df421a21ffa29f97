#include "xnet/netsetup.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>

#include "process/fault.h"
#include "xnet/dial.h"
#include "xnet/proxy/from.h"

namespace zq::xnet {

extern const char kBuiltinRootsData[];
extern const size_t kBuiltinRootsSize;

namespace {

std::mutex installMu;
std::shared_ptr<Transport> installedTransport;
std::shared_ptr<Client> installedClient;

std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v ? v : "";
}

// The parsed roots, once per process.
const std::string& LoadBuiltinRoots() {
  static std::once_flag once;
  static std::string pem;
  std::call_once(once, [] {
    std::string_view text = BuiltinRootsPEM();
    if (CountPEMCertificates(text) == 0) throw process::Fault("invalid PEM");
    pem = std::string(text);
  });
  return pem;
}

}  // namespace

std::string_view BuiltinRootsPEM() { return std::string_view(kBuiltinRootsData, kBuiltinRootsSize); }

size_t CountPEMCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  size_t n = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  BIO_free(bio);
  ERR_clear_error();
  return n;
}

absl::Status NetSetup(std::string_view proxySetting, bool builtinRoots, bool skipCerts,
                      const TransportSettings& timeouts) {
  TransportSettings settings = timeouts;
  settings.skipVerify = skipCerts;
  settings.rootsPEM.clear();
  auto direct = std::make_shared<TimeoutCapableDialer>(kDialTimeout);
  proxy::SetDirect(direct);

  ProxyChoice choice;
  if (proxySetting == "auto") {
    auto d = proxy::FromEnvironment();
    if (d == proxy::Direct()) {
      choice.kind = ProxyChoice::Kind::kEnvironment;
      choice.httpProxy = Env("HTTP_PROXY", "http_proxy");
      choice.httpsProxy = Env("HTTPS_PROXY", "https_proxy");
      choice.noProxy = Env("NO_PROXY", "no_proxy");
    } else {
      choice.kind = ProxyChoice::Kind::kDialer;
      choice.dialer = d;
    }
  } else if (!proxySetting.empty()) {
    auto u = proxy::ParseURL(proxySetting);
    if (!u.ok()) return u.status();
    if (u->scheme == "http" || u->scheme == "https") {
      choice.kind = ProxyChoice::Kind::kHttpProxy;
      choice.proxyURL = *u;
      choice.rawProxy = std::string(proxySetting);
    } else if (u->scheme == "socks" || u->scheme == "socks5") {
      auto d = proxy::FromURL(&*u, direct);
      if (!d.ok()) return d.status();
      choice.kind = ProxyChoice::Kind::kDialer;
      choice.dialer = *d;
    } else {
      return absl::InvalidArgumentError("unknown scheme " + u->scheme);
    }
  }
  if (builtinRoots) settings.rootsPEM = LoadBuiltinRoots();

  auto transport = std::make_shared<Transport>(std::move(settings), std::move(choice), direct);
  auto client = std::make_shared<Client>(transport, kClientTimeout);
  std::lock_guard lock(installMu);
  installedTransport = std::move(transport);
  installedClient = std::move(client);
  return absl::OkStatus();
}

std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard lock(installMu);
  if (!installedTransport) {
    installedTransport = std::make_shared<Transport>(TransportSettings{}, ProxyChoice{}, proxy::Direct());
  }
  return installedTransport;
}

std::shared_ptr<Client> DefaultClient() {
  auto t = DefaultTransport();
  std::lock_guard lock(installMu);
  if (!installedClient) installedClient = std::make_shared<Client>(t, kClientTimeout);
  return installedClient;
}

}  // namespace zq::xnet

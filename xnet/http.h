// HTTP/1.1 requests over libcurl with the agent's own dialers.
//
// Transport: the process-wide connection pool and its settings (dialer,
// proxy choice, TLS roots, time-outs). Every connection is dialled by this
// system's own code (direct, SOCKS5, per-host bypass or an HTTP CONNECT
// tunnel) and handed to libcurl already connected; libcurl speaks HTTP and
// TLS on it and keeps it for reuse. An HTTPS proxy (TLS to the proxy itself)
// and plain-HTTP requests through an HTTP proxy are left to libcurl's own
// proxy support, still over sockets dialled here.
//
// Client: a total time-out per request and a redirect policy on top of a
// Transport. When a request outlives the client's time-out the transport
// cancels it (CancelRequest) and logs both the start and the end of the
// cancelling.
//
// Contract:
// - RoundTrip/Do never throw and never wait past their time-outs; a dial
//   (proxy handshakes included) is bounded by the request's budget.
// - Answer bodies are kept up to Request::maxBody bytes; the rest is read
//   and counted (Response::bodyBytes) but dropped, with bodyTruncated set.
// - Any number of threads may use one Transport or Client at once.
// - Errors from Client::Do read `Method "url": cause`, as the agent's callers
//   expect from an HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "xnet/proxy/dialer.h"
#include "xnet/proxy/url.h"

namespace zq::xnet {

using proxy::Clock;
using proxy::Deadline;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookup; "" when absent.
std::string HeaderValue(const Headers& h, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // nullopt: no body at all
  size_t maxBody = 8 << 20;
};

struct Response {
  int statusCode = 0;
  std::string status;  // "200 OK"
  Headers headers;
  int64_t contentLength = -1;  // -1: not announced
  std::string body;
  uint64_t bodyBytes = 0;
  bool bodyTruncated = false;
};

struct Result {
  std::optional<Response> response;
  absl::Status error;
};

struct TransportSettings {
  std::chrono::nanoseconds dialTimeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds tlsHandshakeTimeout{std::chrono::seconds(15)};
  std::chrono::nanoseconds responseHeaderTimeout{std::chrono::seconds(30)};
  std::chrono::seconds idleConnTimeout{180};
  bool skipVerify = false;
  // PEM text of the trust roots; empty: the system's roots (SSL_CERT_FILE
  // and SSL_CERT_DIR are honoured, as on the platform).
  std::string rootsPEM;
};

// How a request finds its way out.
struct ProxyChoice {
  enum class Kind { kNone, kDialer, kHttpProxy, kEnvironment };
  Kind kind = Kind::kNone;
  std::shared_ptr<proxy::Dialer> dialer;  // kDialer
  proxy::URL proxyURL;                    // kHttpProxy
  std::string rawProxy;                   // kHttpProxy, for libcurl
  // kEnvironment: HTTP_PROXY, HTTPS_PROXY and NO_PROXY as read at set-up.
  std::string httpProxy, httpsProxy, noProxy;
};

class Transport {
 public:
  Transport(TransportSettings settings, ProxyChoice proxy, std::shared_ptr<proxy::Dialer> direct);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange. clientDeadline (if set) is the calling client's time-out:
  // past it the request is cancelled through CancelRequest's log lines.
  Result RoundTrip(const Request& req, std::optional<proxy::Deadline> clientDeadline);
  void CloseIdleConnections();

  const TransportSettings& settings() const { return settings_; }
  const ProxyChoice& proxy() const { return proxy_; }

  // One request in flight (internal to the transport's callbacks).
  struct Exchange;

 private:
  void* TakeHandle();
  void ReturnHandle(void* h);
  absl::Status Route(const proxy::URL& target, Exchange& ex);

  TransportSettings settings_;
  ProxyChoice proxy_;
  std::shared_ptr<proxy::Dialer> direct_;
  std::mutex mu_;
  std::vector<void*> idle_;  // CURL easy handles, each with its live connections
};

class Client {
 public:
  // checkRedirect: called for a redirect answer; an error ends the request
  // with that answer and the error. nullptr follows up to 10 redirects.
  using CheckRedirect = std::function<absl::Status(const Request& next, int redirects)>;

  Client(std::shared_ptr<Transport> transport, std::chrono::nanoseconds timeout, CheckRedirect check = nullptr)
      : transport_(std::move(transport)), timeout_(timeout), check_(std::move(check)) {}

  Result Do(Request req);

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::nanoseconds timeout_;
  CheckRedirect check_;
};

}  // namespace zq::xnet

/*
 * HTTP client on libcurl where every connection is dialled by the program itself. RoundTrip
 * configures a pooled easy handle, Route picks the dial address, the dialer and any libcurl proxy
 * settings, and OpenSocket hands libcurl an already connected socket from that dialer. Header,
 * body and progress callbacks fill one Exchange, which also tracks the client deadline and the
 * response-header time-out; RoundTrip then turns the outcome into an error text and a content
 * length. Client::Do repeats RoundTrip across redirects under one overall deadline, and idle
 * handles are pooled under mu_.
 */
#include "xnet/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "xnet/connect_dialer.h"
#include "xnet/duration.h"
#include "xnet/proxy/from.h"
#include "xnet/proxy/per_host.h"
#include "xnet/quote.h"

namespace zq::xnet {
namespace {

using namespace std::chrono_literals;

// call_once runs the global init exactly once, before any handle is made, even when Transports are
// built concurrently.
void EnsureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Casting to unsigned char keeps tolower defined for bytes above 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Any colon counts as IPv6; otherwise only digits and dots qualify, so an empty host also counts
// as a literal and gets no resolve entry.
bool IsIPLiteral(std::string_view host) {
  return host.find(':') != std::string_view::npos || std::all_of(host.begin(), host.end(), [](char c) {
           return (c >= '0' && c <= '9') || c == '.';
         });
}

// ("::1", "443") gives "[::1]:443"; a name or IPv4 gets no brackets.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

// Any scheme but https gets 80.
std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// Go's http.ProxyFromEnvironment NO_PROXY rules: "*", IP, CIDR, and domain
// entries with an optional port; "example.com" also matches its sub-domains.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port) {
  // Host and entries are both trimmed and lower-cased, so matching ignores case.
  std::string h = Lower(TrimSpace(host));
  while (true) {
    size_t comma = noProxy.find(',');
    std::string p = Lower(TrimSpace(noProxy.substr(0, comma)));
    // After the last entry the remaining list becomes empty and the loop ends at the check below.
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (!p.empty()) {
      if (p == "*") return true;
      if (p.find('/') != std::string::npos) {
        // CIDR: let the proxy package's matcher decide.
        proxy::PerHost m(nullptr, std::make_shared<proxy::PerHost>(nullptr, nullptr));
        m.AddFromString(p);
        if (m.DialerFor(h) != nullptr) return true;
      } else {
        std::string phost = p, pport;
        // If the entry does not split into host and port, all of it is the host and any port
        // matches.
        if (auto hp = proxy::SplitHostPort(p); hp.ok()) {
          phost = hp->first;
          pport = hp->second;
        }
        bool portOK = pport.empty() || pport == port;
        if (!phost.empty()) {
          proxy::PerHost ipm(nullptr, std::make_shared<proxy::PerHost>(nullptr, nullptr));
          ipm.AddFromString(phost);
          // An entry of only digits and dots, or with a colon, is matched as an IP through
          // PerHost, with the port checked too.
          bool isIP = phost.find_first_not_of("0123456789.") == std::string::npos || phost.find(':') != std::string::npos;
          if (isIP) {
            if (ipm.DialerFor(h) != nullptr && portOK) return true;
          } else {
            if (phost.starts_with("*.")) phost = phost.substr(1);
            // An entry with a leading dot matches only sub-domains; without one, "example.com"
            // becomes ".example.com" and matches "api.example.com" by suffix and "example.com" by
            // equality, but not "badexample.com".
            bool matchHost = phost.front() != '.';
            if (matchHost) phost = "." + phost;
            if ((h.ends_with(phost) || (matchHost && h == phost.substr(1))) && portOK) return true;
          }
        }
      }
    }
    if (comma == std::string_view::npos) return false;
  }
}

}  // namespace

// Names compare case-insensitively, the first match wins, and an absent header reads as "", like
// an empty value.
std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

// The state of one request while libcurl runs it.
struct Transport::Exchange {
  Transport* t = nullptr;
  CURL* curl = nullptr;
  const Request* req = nullptr;
  std::string requestURI;  // path and query, for the cancel lines
  // "host:port" that OpenSocket dials: the target, or the proxy when libcurl speaks the proxy
  // protocol itself.
  std::string dialAddr;
  std::shared_ptr<proxy::Dialer> dialer;
  std::optional<Deadline> clientDeadline;
  // Bounds the dial: the client deadline if any, else now plus dial and TLS time-outs.
  Deadline dialDeadline;
  absl::Status dialError;
  // Set by OpenSocket so the dialer's own status is reported instead of libcurl's generic connect
  // error.
  bool dialFailed = false;

  Response resp;
  bool sawStatus = false;
  // Set only by the blank line ending a final (200 or above) head; it decides the cancel message
  // and whether a response is returned.
  bool headersDone = false;
  bool sent = false;
  // Start of the response-header time-out, taken once the request is fully written.
  Clock::time_point sentAt;
  bool cancelled = false;
  Clock::time_point cancelStart;
  bool headerTimeout = false;
  // Set when the transport itself asked for gzip, so decoded bodies can be recognised later.
  bool gzipRequested = false;

  // libcurl settings that must outlive the transfer.
  std::string curlProxy;
  curl_slist* headerList = nullptr;
  curl_slist* resolveList = nullptr;
  // Zeroed so an empty first byte shows libcurl wrote no error text.
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Frees both lists when the exchange ends; curl_slist_free_all accepts null.
  ~Exchange() {
    curl_slist_free_all(headerList);
    curl_slist_free_all(resolveList);
  }

  void Resolve(std::string_view host, std::string_view port) {
    // The dial is ours: libcurl must not look the name up itself (a name
    // behind a SOCKS5 proxy may not resolve here at all).
    if (IsIPLiteral(host)) return;
    std::string entry = std::string(host) + ":" + std::string(port) + ":127.0.0.1";
    resolveList = curl_slist_append(resolveList, entry.c_str());
  }
};

namespace {

// Gives libcurl a socket already connected through the chosen dialer; Release hands the descriptor
// over, and libcurl later closes it through CloseSocket.
curl_socket_t OpenSocket(void* p, curlsocktype purpose, curl_sockaddr*) {
  auto* ex = static_cast<Transport::Exchange*>(p);
  // Only the main connection is served; any other socket purpose is refused.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto c = ex->dialer->Dial("tcp", ex->dialAddr, ex->dialDeadline);
  if (!c.ok()) {
    ex->dialFailed = true;
    ex->dialError = c.status();
    return CURL_SOCKET_BAD;
  }
  return c->Release();
}

// Tells libcurl the socket is already connected, so it skips its own connect.
int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

int CloseSocket(void*, curl_socket_t fd) { return ::close(fd); }

// libcurl passes one header line at a time, line ending included; returning the full size tells it
// the line was taken.
size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Transport::Exchange*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer head (after 1xx answers) replaces what came before.
    ex->resp.headers.clear();
    // "HTTP/1.1 404 Not Found" gives status "404 Not Found" and code 404; without a space the
    // status is empty and atoi gives 0.
    std::string_view rest = TrimSpace(line.substr(std::min(line.size(), line.find(' '))));
    ex->resp.status = std::string(rest);
    ex->resp.statusCode = std::atoi(std::string(rest.substr(0, 3)).c_str());
    ex->sawStatus = true;
    return size * n;
  }
  std::string_view t = TrimSpace(line);
  if (t.empty()) {
    // A 1xx head ends here too, but only a final head marks the headers as done.
    if (ex->sawStatus && ex->resp.statusCode >= 200) ex->headersDone = true;
    return size * n;
  }
  size_t colon = t.find(':');
  // Lines without a colon are dropped; repeated names are kept in order.
  if (colon != std::string_view::npos) {
    ex->resp.headers.emplace_back(std::string(TrimSpace(t.substr(0, colon))), std::string(TrimSpace(t.substr(colon + 1))));
  }
  return size * n;
}

// bodyBytes counts every byte received while the stored body stops at maxBody; the full length is
// always returned so libcurl keeps reading.
size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Transport::Exchange*>(p);
  size_t len = size * n;
  ex->resp.bodyBytes += len;
  // With maxBody 10, 8 bytes held and a 5-byte chunk, room is 2: two bytes are kept and
  // bodyTruncated is set.
  size_t room = ex->req->maxBody > ex->resp.body.size() ? ex->req->maxBody - ex->resp.body.size() : 0;
  if (len > room) ex->resp.bodyTruncated = true;
  ex->resp.body.append(data, std::min(len, room));
  return len;
}

// A non-zero return aborts the transfer; the client deadline is checked before the header
// time-out.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* ex = static_cast<Transport::Exchange*>(p);
  auto now = Clock::now();
  if (ex->clientDeadline && now >= *ex->clientDeadline) {
    log::Warnf("Cancelling request with uri {}", Quote(ex->requestURI));
    ex->cancelled = true;
    ex->cancelStart = now;
    return 1;
  }
  if (!ex->headersDone) {
    if (!ex->sent) {
      // The response-header clock starts once the transfer phase has begun
      // and the whole request body is written.
      curl_off_t pre = 0;
      curl_easy_getinfo(ex->curl, CURLINFO_PRETRANSFER_TIME_T, &pre);
      // A pre-transfer time above zero means the request phase has begun, and ulnow >= ultotal
      // holds once the body is fully sent (0 >= 0 with no body).
      if (pre > 0 && ulnow >= ultotal) {
        ex->sent = true;
        ex->sentAt = now;
      }
    }
    // A zero responseHeaderTimeout switches this check off.
    if (ex->sent && ex->t->settings().responseHeaderTimeout.count() > 0 &&
        now - ex->sentAt > ex->t->settings().responseHeaderTimeout) {
      ex->headerTimeout = true;
      return 1;
    }
  }
  return 0;
}

}  // namespace

Transport::Transport(TransportSettings settings, ProxyChoice proxy, std::shared_ptr<proxy::Dialer> direct)
    : settings_(std::move(settings)), proxy_(std::move(proxy)), direct_(std::move(direct)) {
  EnsureCurl();
}

// Only idle handles are freed; handles in use are not in idle_.
Transport::~Transport() { CloseIdleConnections(); }

// Reuses the most recently returned handle; curl_easy_init runs outside the lock and may return
// null.
void* Transport::TakeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Transport::ReturnHandle(void* h) {
  // A handle keeps its live connections for the next request; beyond a
  // handful of idle handles the extra ones and their connections go.
  constexpr size_t kMaxIdleHandles = 8;
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(h));
}

// The list is swapped out under the lock so the cleanups run without holding it.
void Transport::CloseIdleConnections() {
  std::vector<void*> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
  for (void* h : idle) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Starts from a direct dial to the target, then applies the proxy choice, which may change the
// dialer, dial address, resolve entries and libcurl proxy options.
absl::Status Transport::Route(const proxy::URL& target, Exchange& ex) {
  std::string host = target.Hostname(), port = target.Port();
  if (port.empty()) port = DefaultPort(target.scheme);
  ex.dialAddr = JoinHostPort(host, port);
  ex.dialer = direct_;
  ex.Resolve(host, port);

  auto viaHttpProxy = [&](const proxy::URL& p) -> absl::Status {
    std::string pport = p.Port().empty() ? DefaultPort(p.scheme) : p.Port();
    std::string paddr = JoinHostPort(p.Hostname(), pport);
    // With an HTTP proxy and an HTTPS target, ConnectDialer tunnels to dialAddr, still the target,
    // and libcurl runs TLS over the tunnel as if connected directly.
    if (p.scheme == "http" && target.scheme == "https") {
      // Our own CONNECT: the tunnel is bounded by the request's deadline.
      ex.dialer = std::make_shared<ConnectDialer>(paddr, p.user, p.password, p.hasUser, direct_);
      return absl::OkStatus();
    }
    // Plain HTTP through the proxy, or TLS to an HTTPS proxy: libcurl's
    // proxy code runs on the socket we dial to the proxy.
    CURL* c = ex.curl;
    ex.curlProxy = p.scheme + "://" + paddr;
    curl_easy_setopt(c, CURLOPT_PROXY, ex.curlProxy.c_str());
    if (p.hasUser) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, p.user.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, p.password.c_str());
    }
    if (p.scheme == "https") {
      curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, settings_.skipVerify ? 0L : 1L);
      curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, settings_.skipVerify ? 0L : 2L);
      if (!settings_.rootsPEM.empty()) {
        // NOCOPY makes libcurl read settings_.rootsPEM in place, so that string must stay
        // unchanged while the Transport is used.
        curl_blob blob{const_cast<char*>(settings_.rootsPEM.data()), settings_.rootsPEM.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(c, CURLOPT_PROXY_CAINFO_BLOB, &blob);
      }
    }
    ex.dialAddr = paddr;
    ex.dialer = direct_;
    // The proxy's name gets its own resolve entry, so libcurl never looks it up either.
    ex.Resolve(p.Hostname(), pport);
    return absl::OkStatus();
  };

  switch (proxy_.kind) {
    case ProxyChoice::Kind::kNone:
      return absl::OkStatus();
    case ProxyChoice::Kind::kDialer:
      // A given dialer, e.g. a SOCKS one, carries every connection; dialAddr stays the target.
      ex.dialer = proxy_.dialer;
      return absl::OkStatus();
    case ProxyChoice::Kind::kHttpProxy:
      // Link-local addresses (the cloud metadata service) never go through
      // the proxy.
      if (host.starts_with("169.254.")) return absl::OkStatus();
      return viaHttpProxy(proxy_.proxyURL);
    case ProxyChoice::Kind::kEnvironment: {
      const std::string& raw = target.scheme == "https" ? proxy_.httpsProxy : proxy_.httpProxy;
      if (raw.empty() || NoProxyMatches(proxy_.noProxy, host, port)) return absl::OkStatus();
      auto p = proxy::ParseURL(raw);
      if (!p.ok() || p->scheme.empty() || p->host.empty()) p = proxy::ParseURL("http://" + raw);
      if (!p.ok() || p->host.empty()) {
        // RedactURL keeps proxy credentials out of the error text.
        return absl::InvalidArgumentError("invalid proxy address " + Quote(proxy::RedactURL(raw)));
      }
      if (p->scheme == "socks5" || p->scheme == "socks") {
        // The SOCKS dialer is built over direct_ and dials the target address itself.
        auto d = proxy::FromURL(&*p, direct_);
        if (!d.ok()) return d.status();
        ex.dialer = *d;
        return absl::OkStatus();
      }
      if (p->scheme != "http" && p->scheme != "https") {
        return absl::InvalidArgumentError("invalid proxy address " + Quote(proxy::RedactURL(raw)));
      }
      return viaHttpProxy(*p);
    }
  }
  return absl::OkStatus();
}

Result Transport::RoundTrip(const Request& req, std::optional<Deadline> clientDeadline) {
  Result out;
  auto target = proxy::ParseURL(req.url);
  if (!target.ok()) {
    out.error = target.status();
    return out;
  }
  if (target->scheme != "http" && target->scheme != "https") {
    out.error = absl::InvalidArgumentError("unsupported protocol scheme " + Quote(target->scheme));
    return out;
  }
  if (target->host.empty()) {
    out.error = absl::InvalidArgumentError("no Host in request URL");
    return out;
  }
  Exchange ex;
  ex.t = this;
  ex.req = &req;
  ex.clientDeadline = clientDeadline;
  ex.requestURI = (target->path.empty() ? "/" : target->path) + (target->rawQuery.empty() ? "" : "?" + target->rawQuery);
  ex.dialDeadline = clientDeadline.value_or(Clock::now() + settings_.dialTimeout + settings_.tlsHandshakeTimeout);

  CURL* c = static_cast<CURL*>(TakeHandle());
  if (c == nullptr) {
    out.error = absl::ResourceExhaustedError("cannot make an HTTP handle");
    return out;
  }
  // Reset drops options left by the previous request, while the handle keeps its live connections.
  curl_easy_reset(c);
  ex.curl = c;
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // No signals, since requests may run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed here; Client::Do handles them.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never libcurl's own reading of the environment
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, SockOpt);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  // Dial and TLS handshake share the connect phase.
  auto connectMs = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.dialTimeout +
                                                                         settings_.tlsHandshakeTimeout);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs.count()));
  // libcurl reads this value as seconds; older idle connections are not reused.
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idleConnTimeout.count()));
  if (clientDeadline) {
    // Backstop only: the progress callback cancels first and logs it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*clientDeadline - Clock::now()) + 5s;
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, settings_.skipVerify ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, settings_.skipVerify ? 0L : 2L);
  if (!settings_.rootsPEM.empty()) {
    curl_blob blob{const_cast<char*>(settings_.rootsPEM.data()), settings_.rootsPEM.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  } else {
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);
  }

  // Method and body.
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && !req.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl reads the body while it runs: it must be the request's own.
    static const char kEmpty[] = "";
    // A non-null pointer with size 0 gives an empty body.
    const char* data = req.body ? req.body->data() : kEmpty;
    size_t size = req.body ? req.body->size() : 0;
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // Headers exactly as given: libcurl's own defaults are switched off.
  bool hasAccept = false, hasType = false, hasEncoding = false;
  for (const auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    // libcurl sends "Name;" as a header with an empty value, whereas "Name:" would remove the
    // header.
    if (v.empty()) line = k + ";";
    ex.headerList = curl_slist_append(ex.headerList, line.c_str());
    std::string lk = Lower(k);
    hasAccept |= lk == "accept";
    hasType |= lk == "content-type";
    hasEncoding |= lk == "accept-encoding";
  }
  // An empty "Name:" stops libcurl adding its own header; "Expect:" turns off its 100-continue
  // wait.
  if (!hasAccept) ex.headerList = curl_slist_append(ex.headerList, "Accept:");
  if (!hasType) ex.headerList = curl_slist_append(ex.headerList, "Content-Type:");
  ex.headerList = curl_slist_append(ex.headerList, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, ex.headerList);
  // A caller's own Accept-Encoding is sent as given and its body is returned undecoded.
  if (!hasEncoding && req.method != "HEAD") {
    // Like the platform client: ask for gzip and unpack it transparently.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    ex.gzipRequested = true;
  }

  // The handle goes back to the pool unused when routing fails.
  if (auto s = Route(*target, ex); !s.ok()) {
    ReturnHandle(c);
    out.error = s;
    return out;
  }
  // Set after Route, which may have added the proxy's resolve entry.
  curl_easy_setopt(c, CURLOPT_RESOLVE, ex.resolveList);

  CURLcode rc = curl_easy_perform(c);
  auto now = Clock::now();
  // Catches a deadline that passed while dialling, when no progress call ran.
  if (!ex.cancelled && clientDeadline && now >= *clientDeadline && rc != CURLE_OK) {
    // Ran out of time where no progress call could see it (dialling).
    log::Warnf("Cancelling request with uri {}", Quote(ex.requestURI));
    ex.cancelled = true;
    ex.cancelStart = now;
  }
  // Errors are picked in order: cancellation, header time-out, dial failure, then libcurl's own
  // code.
  if (ex.cancelled) {
    log::Warnf("Request with uri {} successfully cancelled after {}", Quote(ex.requestURI),
               FormatDuration(Clock::now() - ex.cancelStart));
    out.error = absl::DeadlineExceededError(
        ex.headersDone ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                       : "net/http: request canceled (Client.Timeout exceeded while awaiting headers)");
  } else if (ex.headerTimeout) {
    out.error = absl::DeadlineExceededError("net/http: timeout awaiting response headers");
  } else if (ex.dialFailed) {
    out.error = ex.dialError;
  } else if (rc != CURLE_OK) {
    std::string text = ex.errbuf[0] ? ex.errbuf : curl_easy_strerror(rc);
    out.error = absl::UnavailableError(text);
  }
  // A completed head is returned even with an error, e.g. when cancelled while reading the body.
  if (ex.headersDone) {
    Response& r = ex.resp;
    int code = r.statusCode;
    std::string te = Lower(HeaderValue(r.headers, "Transfer-Encoding"));
    std::string cl = HeaderValue(r.headers, "Content-Length");
    bool unpacked = ex.gzipRequested && Lower(HeaderValue(r.headers, "Content-Encoding")) == "gzip";
    // "Content-Length: 512" without gzip gives 512; -1 means unknown, and strtoll gives 0 for a
    // non-numeric value.
    if ((code >= 100 && code < 200) || code == 204 || code == 304) {
      r.contentLength = 0;
    } else if (unpacked || te.find("chunked") != std::string::npos || cl.empty()) {
      r.contentLength = -1;
    } else {
      r.contentLength = std::strtoll(cl.c_str(), nullptr, 10);
    }
    // After decoding, these headers describe the compressed bytes, so they are removed.
    if (unpacked) {
      std::erase_if(r.headers, [](const auto& h) {
        std::string k = Lower(h.first);
        return k == "content-encoding" || k == "content-length";
      });
    }
    out.response = std::move(r);
  }
  // No error but no final head is reported as a malformed response.
  if (!out.error.ok() || !out.response) {
    if (out.error.ok()) out.error = absl::UnavailableError("malformed HTTP response");
  }
  ReturnHandle(c);
  return out;
}

namespace {

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Absolute locations pass through; "//h/x" takes the base scheme, "/x" the base origin, and "c" on
// base path "/a/b" gives "/a/c". Dot segments are not resolved, and an unparsable base returns the
// location unchanged.
std::string ResolveReference(const std::string& base, const std::string& loc) {
  if (loc.find("://") != std::string::npos) return loc;
  auto b = proxy::ParseURL(base);
  if (!b.ok()) return loc;
  std::string origin = b->scheme + "://" + b->host;
  if (loc.starts_with("//")) return b->scheme + ":" + loc;
  if (loc.starts_with("/")) return origin + loc;
  std::string dir = b->path.substr(0, b->path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return origin + dir + loc;
}

// "POST" becomes "Post", and an empty method "Get"; the URL is redacted.
absl::Status Wrap(const std::string& method, const std::string& url, const absl::Status& err) {
  std::string op = method.empty() ? "Get" : method.substr(0, 1) + Lower(method.substr(1));
  return absl::Status(err.code(), op + " " + Quote(proxy::RedactURL(url)) + ": " + std::string(err.message()));
}

}  // namespace

Result Client::Do(Request req) {
  std::optional<Deadline> deadline;
  // One deadline spans every hop; a zero or negative timeout_ means none.
  if (timeout_.count() > 0) deadline = Clock::now() + timeout_;
  // Errors are named after the first method even after a 303 turns it into GET.
  const std::string firstMethod = req.method;
  for (int redirects = 0;; ++redirects) {
    Result r = transport_->RoundTrip(req, deadline);
    if (!r.error.ok()) {
      r.error = Wrap(firstMethod, req.url, r.error);
      return r;
    }
    std::string loc = HeaderValue(r.response->headers, "Location");
    // A redirect code without Location is returned as the final answer.
    if (!IsRedirect(r.response->statusCode) || loc.empty()) return r;
    Request next = req;
    next.url = ResolveReference(req.url, loc);
    int code = r.response->statusCode;
    // 301, 302 and 303 switch to GET without a body, except for HEAD; 307 and 308 keep the method
    // and body.
    if ((code == 301 || code == 302 || code == 303) && req.method != "HEAD") {
      next.method = "GET";
      next.body.reset();
    }
    absl::Status err;
    // check_ gets the next request and the redirect count (1 for the first) and replaces the
    // default limit; its error is returned with the redirect response.
    if (check_) {
      err = check_(next, redirects + 1);
    } else if (redirects + 1 >= 10) {
      err = absl::FailedPreconditionError("stopped after 10 redirects");
    }
    if (!err.ok()) {
      r.error = Wrap(firstMethod, next.url, err);
      return r;
    }
    req = std::move(next);
  }
}

}  // namespace zq::xnet

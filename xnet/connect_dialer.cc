/*
 * Opens a tunnel through an HTTP proxy: the forward dialer connects to the proxy, a CONNECT
 * request naming the destination is written, and the proxy's answer head is read and its status
 * line checked. Every error keeps the failing status code and names the destination and proxy,
 * never the credential header.
 */
#include "xnet/connect_dialer.h"

#include "absl/strings/escaping.h"

namespace zq::xnet {
namespace {

// 16384 bytes; ReadHeaderBlock is given this as its limit for the proxy's answer head.
constexpr size_t kMaxAnswerHead = 16 * 1024;

}  // namespace

ConnectDialer::ConnectDialer(std::string proxyAddr, std::string user, std::string password, bool hasUser,
                             std::shared_ptr<proxy::Dialer> forward)
    : proxyAddr_(std::move(proxyAddr)), forward_(std::move(forward)) {
  // Built once and appended to every CONNECT; when hasUser is false it stays empty and the request
  // carries no credential line.
  if (hasUser) authHeader_ = "Proxy-Authorization: Basic " + absl::Base64Escape(user + ":" + password) + "\r\n";
}

absl::StatusOr<proxy::Conn> ConnectDialer::Dial(std::string_view network, std::string_view address,
                                                proxy::Deadline deadline) {
  // The proxy address, not the destination, is what the forward dialer connects to.
  auto c = forward_->Dial(network, proxyAddr_, deadline);
  if (!c.ok()) return absl::Status(c.status().code(), "proxyconnect tcp: " + std::string(c.status().message()));
  std::string req = "CONNECT " + std::string(address) + " HTTP/1.1\r\nHost: " + std::string(address) + "\r\n" +
                    authHeader_ + "\r\n";
  const std::string at = "proxy: CONNECT to " + std::string(address) + " through " + proxyAddr_;
  if (auto s = c->WriteAll(req.data(), req.size(), deadline); !s.ok()) {
    return absl::Status(s.code(), at + ": " + std::string(s.message()));
  }
  auto head = c->ReadHeaderBlock(kMaxAnswerHead, deadline);
  if (!head.ok()) return absl::Status(head.status().code(), at + ": " + std::string(head.status().message()));
  // Status line: "HTTP/1.x 200 Connection established".
  std::string_view line(*head);
  // Only the first line matters; e.g. "HTTP/1.0 407 Proxy Authentication Required" gives status
  // "407 Proxy Authentication Required".
  line = line.substr(0, line.find("\r\n"));
  size_t sp = line.find(' ');
  std::string_view status = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  // Three characters are the least a status code needs.
  if (!line.starts_with("HTTP/1.") || status.size() < 3) {
    return absl::UnavailableError(at + ": malformed answer");
  }
  // Any other code, including other 2xx codes, is refused with the proxy's status text in the
  // message.
  if (!status.starts_with("200")) return absl::UnavailableError(at + ": " + std::string(status));
  return c;
}

}  // namespace zq::xnet

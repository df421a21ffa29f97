// ConnectDialer: reaches a destination through an HTTP proxy's CONNECT
// tunnel, so that the HTTPS conversation runs end to end inside it.
//
// Contract: the proxy is dialled through the forward dialer, the CONNECT
// exchange is bounded by the caller's deadline, the proxy's answer head is
// capped at 16 KiB, and only a 200 answer yields the tunnel. Proxy
// credentials go in a Basic Proxy-Authorization header and never into an
// error text.
#pragma once

#include <memory>
#include <string>

#include "xnet/proxy/dialer.h"

namespace zq::xnet {

class ConnectDialer final : public proxy::Dialer {
 public:
  // proxyAddr is "host:port" of the proxy; user/password may be empty.
  ConnectDialer(std::string proxyAddr, std::string user, std::string password, bool hasUser,
                std::shared_ptr<proxy::Dialer> forward);

  absl::StatusOr<proxy::Conn> Dial(std::string_view network, std::string_view address,
                                   proxy::Deadline deadline) override;

 private:
  std::string proxyAddr_;
  std::string authHeader_;  // "" or "Proxy-Authorization: Basic ...\r\n"
  std::shared_ptr<proxy::Dialer> forward_;
};

}  // namespace zq::xnet

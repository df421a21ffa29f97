// SOCKS5 client dialer (RFC 1928, user name and password after RFC 1929).
//
// Contract: Dial connects to the proxy through the forward dialer and runs
// the whole exchange under the caller's deadline; on any failure the proxy
// connection is closed and an error with the "proxy: " texts below is
// returned. The returned Conn carries the destination's byte stream.
#pragma once

#include <memory>
#include <string>

#include "xnet/proxy/dialer.h"

namespace zq::xnet::proxy {

class Socks5 final : public Dialer {
 public:
  Socks5(std::string user, std::string password, std::string addr, std::shared_ptr<Dialer> forward)
      : user_(std::move(user)), password_(std::move(password)), addr_(std::move(addr)), forward_(std::move(forward)) {}

  absl::StatusOr<Conn> Dial(std::string_view network, std::string_view address, Deadline deadline) override;

  const std::string& addr() const { return addr_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

 private:
  absl::Status Handshake(Conn& c, std::string_view address, Deadline deadline);

  std::string user_;
  std::string password_;
  std::string network_ = "tcp";
  std::string addr_;
  std::shared_ptr<Dialer> forward_;
};

}  // namespace zq::xnet::proxy

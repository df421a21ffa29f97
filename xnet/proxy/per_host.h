// PerHost: sends listed hosts, zones, addresses and networks to the bypass
// dialer and everything else to the default one (the NO_PROXY rules).
//
// Contract: AddFromString is called while the dialer is being made, never
// after it is shared; host names are compared byte by byte (no case
// folding), so "DB1" does not match an entry "db1".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "xnet/proxy/dialer.h"

namespace zq::xnet::proxy {

class PerHost final : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  absl::StatusOr<Conn> Dial(std::string_view network, std::string_view address, Deadline deadline) override;

  // Adds the comma-separated entries: "10.0.0.0/8", "10.1.2.3", "*.zone",
  // ".zone", "host".
  void AddFromString(std::string_view text);

  // The dialer the host (no port) goes through.
  const std::shared_ptr<Dialer>& DialerFor(std::string_view host) const;

  const std::shared_ptr<Dialer>& def() const { return def_; }
  const std::shared_ptr<Dialer>& bypass() const { return bypass_; }

 private:
  struct Net {
    uint8_t ip[16];
    uint8_t len;  // 4 or 16
    int bits;
  };
  struct Addr {
    uint8_t ip[16];
    uint8_t len;
  };

  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<Net> bypassNetworks_;
  std::vector<Addr> bypassIPs_;
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

}  // namespace zq::xnet::proxy

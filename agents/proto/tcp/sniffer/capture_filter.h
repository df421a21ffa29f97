// The capture filter text of a sniffer: only the TCP traffic to and from
// the device's bind addresses, optionally one connection in 2^bits
// (subsampling by the low byte of the client's port; IPv6 binds are never
// subsampled), optionally inside VLAN tags (Ethernet only).
//
// Example, one bind 10.0.0.1:3306 without subsampling or VLAN:
//   ip proto \tcp and ((dst host 10.0.0.1 and dst port 3306) or
//                      (src host 10.0.0.1 and src port 3306))
#pragma once

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "agents/proto/tcp/sniffer/netdevice.h"

namespace zq::agents::proto::tcp::sniffer {

inline constexpr int kDltEthernet = 1;
inline constexpr int kDltLinuxSll = 113;

struct CaptureFilter {
  std::string text;
  bool hasIPv6 = false;
};

// Fails ("composeBPF error: <device>") for a device without binds or with
// an error.
absl::StatusOr<CaptureFilter> composeBPF(int vlanLevels, int vlanId, uint8_t subsamplingBits,
                                         int linkType, const Netdevice& dev);

}  // namespace zq::agents::proto::tcp::sniffer

// Capture devices and the concrete TCP addresses of the bindings on each.
//
// The bindings may name unspecified addresses ("0.0.0.0", "[::]") that
// stand for every address of a device. DenormalizeBindings resolves the
// normalised binding text against one device into a Netdevice: its
// concrete, sorted, de-duplicated bind addresses, its loopback flag and an
// error. A specific bind address is taken as it is, whether or not the
// device owns it.
//
// DenormalizeBindings and the interface report run inside the joined
// network namespace (the container's, when the bindings name one);
// SniffableDeviceIPs runs in the caller's namespace.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "xnet/addr.h"

namespace zq::agents::proto::tcp::sniffer {

// The pseudo-device of every interface, and the device of capture files.
inline constexpr char kAnyDevice[] = "any";
inline constexpr char kTestDevice[] = "ZQtestDEV";
// The platform's smallest capture read time-out, in milliseconds.
inline constexpr int kMinCaptureTimeoutMs = 10;

struct Netdevice {
  std::string Name;
  std::vector<xnet::IPPort> Binds;
  bool IsLoopback = false;
  std::optional<std::string> Err;

  // "name(Error IsLoopback a:1 | [b]:2)"
  std::string String() const;
};

// "a.b.c.d:port" or "[v6]:port".
std::string BindText(const xnet::IPPort& b);

// One interface of the network stack's listing.
struct NetInterface {
  std::string Name;
  unsigned Flags = 0;  // IFF_* bits of the platform
  std::vector<std::string> Addrs;  // "address/prefix"
};

// The network stack's interface listing, in the stack's order. Tests
// replace it with a fixed table.
using InterfaceLister = std::function<absl::StatusOr<std::vector<NetInterface>>()>;
absl::StatusOr<std::vector<NetInterface>> SystemInterfaces();

// The default device list: "any".
std::vector<std::string> NetworkDevices();

// Resolves the binds (joined by ",") for one device. Quiet: no log lines.
Netdevice DenormalizeBindings(const std::string& bindings, bool ipv6, bool quiet,
                              const std::string& device,
                              const InterfaceLister& lister = SystemInterfaces);

// Every device (the given one, or the default list) resolved with its log
// lines, without those that carry an error (also those without binds stay).
// The first call of the process writes the interface report.
std::vector<Netdevice> GetCaptureDevices(const std::string& capture_device,
                                         const std::string& bindings, bool ipv6,
                                         const InterfaceLister& lister = SystemInterfaces);

// The global unicast addresses of the interfaces whose names match pattern
// (unanchored; a pattern that does not compile matches nothing); IPv6 ones
// only with ipv6 on.
std::vector<xnet::IP> SniffableDeviceIPs(const std::string& pattern, bool ipv6,
                                         const InterfaceLister& lister = SystemInterfaces);

// Global unicast: not unspecified, loopback, link-local, multicast, or the
// IPv4 broadcast address.
bool IsGlobalUnicast(const xnet::IP& ip);

}  // namespace zq::agents::proto::tcp::sniffer

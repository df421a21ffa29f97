/*
 * Turns a comma-separated list of bindings into the concrete IP:port pairs a capture device can
 * see, and warns about what start-up will not capture. DenormalizeBindings lists the device's
 * addresses, derives which address families it carries, resolves each bind against those families,
 * expands unspecified binds into the matching device addresses, then de-duplicates and sorts the
 * result by text. GetCaptureDevices runs this for each device and drops any device marked with an
 * error; before that it writes the one-time interface report. SystemInterfaces builds the lister's
 * "address/prefix" strings from getifaddrs, and the other helpers parse those strings back with
 * the prefix stripped.
 */
#include "agents/proto/tcp/sniffer/netdevice.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include "agents/proto/tcp/sniffer/interface_report.h"
#include "agents/sys/ps/netns.h"
#include "agents/sys/text.h"
#include "fmt/format.h"
#include "log/log.h"
#include "re2/re2.h"

namespace zq::agents::proto::tcp::sniffer {
namespace {

using sys::Join;
using sys::Split;

// Log lines of DenormalizeBindings, all dropped in quiet mode.
struct DevLog {
  // When true, every method drops its line; the level check also keeps fmt::format from running
  // for levels that are off.
  bool quiet;
  template <class... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) const {
    if (!quiet && log::Enabled(log::kInfo)) log::Println(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) const {
    if (!quiet && log::Enabled(log::kWarn)) log::Warnln(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) const {
    if (!quiet && log::Enabled(log::kDebug)) log::Debugln(fmt::format(f, std::forward<Args>(args)...));
  }
};

std::string AddrList(const std::vector<std::string>& addrs) { return "[" + Join(addrs, " ") + "]"; }

bool IsUnspecified(const xnet::IP& ip) {
  for (uint8_t i = 0; i < ip.len; i++) {
    if (ip.b[i] != 0) return false;
  }
  // An IP of length 0 has no nonzero byte yet returns false here, so only a non-empty all-zero
  // address counts as unspecified.
  return ip.len != 0;
}

xnet::IP Unspecified4() {
  xnet::IP ip;
  ip.len = 4;
  return ip;
}

// An address of the listing, without its prefix.
std::optional<xnet::IP> ParseIfaceAddr(const std::string& addr) {
  std::string_view text = addr;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
  return xnet::GetIP(text);
}

std::string PrefixText(const sockaddr* mask) {
  int bits = 0;
  // A missing netmask adds no prefix, so the listed address stays bare.
  if (mask == nullptr) return "";
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  for (size_t i = 0; i < n; i++) bits += __builtin_popcount(p[i]);
  return "/" + std::to_string(bits);
}

}  // namespace

std::string BindText(const xnet::IPPort& b) {
  // IPv6 is bracketed so the port's colon is not read as part of the address, e.g. "[::1]:3306".
  if (b.ip.Is4()) return fmt::format("{}:{}", xnet::IPString(b.ip), b.port);
  return fmt::format("[{}]:{}", xnet::IPString(b.ip), b.port);
}

std::string Netdevice::String() const {
  std::vector<std::string> binds;
  for (const auto& b : Binds) binds.push_back(BindText(b));
  return Name + "(" + (Err ? "Error " : "") + (IsLoopback ? "IsLoopback " : "") + Join(binds, " | ") +
         ")";
}

absl::StatusOr<std::vector<NetInterface>> SystemInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return absl::UnavailableError(std::strerror(errno));
  std::vector<NetInterface> out;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // getifaddrs yields one entry per address, so entries are grouped by name into one
    // NetInterface, in first-seen order and with the flags of the name's first entry.
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const NetInterface& i) { return i.Name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back(NetInterface{a->ifa_name, a->ifa_flags, {}});
      it = out.end() - 1;
    }
    // The interface is already recorded, so one with no address, or only non-IP ones, still
    // appears with empty Addrs.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                  sizeof text);
    } else {
      continue;
    }
    it->Addrs.push_back(std::string(text) + PrefixText(a->ifa_netmask));
  }
  ::freeifaddrs(list);
  return out;
}

// Without a named device, capture runs on the single "any" device.
std::vector<std::string> NetworkDevices() { return {kAnyDevice}; }

namespace {

// A device's addresses as the listing gives them ("address/prefix") and its
// loopback flag; or the error that makes it no device to capture on.
struct DeviceAddrs {
  std::vector<std::string> addrs;
  bool loopback = false;
  std::optional<std::string> err;
};

DeviceAddrs ListDeviceAddrs(const std::string& device, const InterfaceLister& lister, const DevLog& lg) {
  DeviceAddrs d;
  // The test device gets fixed loopback addresses without calling the lister, and is never marked
  // loopback.
  if (device == kTestDevice) {
    d.addrs = {"127.0.0.1", "::1"};
    lg.Info("testing device addr: {}", AddrList(d.addrs));
    return d;
  }
  if (device == kAnyDevice) {
    absl::StatusOr<std::vector<NetInterface>> ifaces = lister();
    if (ifaces.ok()) {
      // The any device carries the addresses of every listed interface; a failed listing or no
      // address at all becomes Err, and GetCaptureDevices then drops the device.
      for (const auto& i : *ifaces) d.addrs.insert(d.addrs.end(), i.Addrs.begin(), i.Addrs.end());
    }
    if (!ifaces.ok() || d.addrs.empty()) {
      std::string why = ifaces.ok() ? "" : std::string(ifaces.status().message());
      d.err = fmt::format("iface {} error retrieving addresses: {}", device, why);
      lg.Warn("{}", *d.err);
      return d;
    }
    lg.Info("iface {} addresses: {}", device, AddrList(d.addrs));
    return d;
  }
  NoteNetListingUsed();
  absl::StatusOr<std::vector<NetInterface>> ifaces = lister();
  const NetInterface* found = nullptr;
  if (ifaces.ok()) {
    for (const auto& i : *ifaces) {
      // The last interface with the name wins. A device not listed, or a failed listing, returns
      // no addresses and no error, so the device is kept with no binds instead of being dropped.
      if (i.Name == device) found = &i;
    }
  }
  if (found == nullptr) {
    lg.Info("no iface matches {}", device);
    return d;
  }
  d.addrs = found->Addrs;
  // Only a named device takes the loopback flag; "any" and the test device leave it false.
  d.loopback = (found->Flags & IFF_LOOPBACK) != 0;
  if (d.addrs.empty()) {
    lg.Info("iface {} has no addr", device);
  } else {
    lg.Info("iface {} has addr: {}", device, AddrList(d.addrs));
  }
  return d;
}

// Which address families a device carries: an IPv6 device with the
// unspecified address takes IPv4 too.
struct Families {
  bool v4 = false;
  bool v6 = false;
};

Families FamiliesOf(const std::vector<std::string>& addrs) {
  Families f;
  for (const std::string& a : addrs) {
    std::optional<xnet::IP> ip = ParseIfaceAddr(a);
    // Addresses that do not parse add no family.
    if (!ip) continue;
    if (ip->Is4()) {
      f.v4 = true;
    } else {
      f.v6 = true;
      if (IsUnspecified(*ip)) f.v4 = true;
    }
  }
  return f;
}

// One bind as the device takes it: its address (an unspecified IPv6 one
// may become 0.0.0.0) and whether as IPv6; nothing when it is skipped.
struct TakenBind {
  xnet::IPPort addr;
  bool asV6 = false;
};

std::optional<TakenBind> ResolveBind(std::string_view bind, bool ipv6, Families f, const DevLog& lg) {
  std::optional<xnet::IPPort> addr = xnet::getIPandPort(bind, true);
  if (!addr) {
    lg.Warn("Unable to resolve TCP address {}: address {}: not an IP address and port", bind, bind);
    return std::nullopt;
  }
  const std::string text = BindText(*addr);
  // An IPv4 bind is kept whenever the device carries IPv4, whatever the ipv6 flag says.
  if (addr->ip.Is4()) {
    if (!f.v4) {
      lg.Info("ResolveTCPAddr {} => {} (IPv4) -- skipping (iface !IPv4)", bind, text);
      return std::nullopt;
    }
    lg.Info("ResolveTCPAddr {} => {} (IPv4)", bind, text);
    return TakenBind{*addr, false};
  }
  // An IPv6 bind is kept as IPv6 only when both ipv6 is set and the device carries IPv6.
  if (ipv6 && f.v6) {
    lg.Info("ResolveTCPAddr {} => {} (IPv6)", bind, text);
    return TakenBind{*addr, true};
  }
  if (IsUnspecified(addr->ip)) {
    xnet::IPPort four{Unspecified4(), addr->port};
    lg.Info("ResolveTCPAddr {} => {} (IPv6) => {} (IPv4)", bind, text, BindText(four));
    return TakenBind{four, false};
  }
  lg.Info("ResolveTCPAddr {} => {} (IPv6) -- skipping (specific IPv6)", bind, text);
  return std::nullopt;
}

// A specific bind as it is; an unspecified one as every device address of
// its family (IPv6 ones only for a bind taken as IPv6), with its port.
void Expand(const TakenBind& b, const std::vector<std::string>& addrs, std::vector<xnet::IPPort>& out,
            const DevLog& lg) {
  if (!IsUnspecified(b.addr.ip)) {
    lg.Debug("ip {} ({})", BindText(b.addr), b.asV6 ? "IPv6" : "IPv4");
    out.push_back(b.addr);
    return;
  }
  lg.Debug("tcpAddr IP IsUnspecified");
  for (const std::string& a : addrs) {
    std::optional<xnet::IP> ip = ParseIfaceAddr(a);
    if (!ip) {
      lg.Info("if {} unable to parse", a);
      continue;
    }
    const std::string ipText = xnet::IPString(*ip);
    if (ip->Is4()) {
      lg.Debug("if {} ip {} (IPv4)", a, ipText);
      out.push_back({*ip, b.addr.port});
    } else if (b.asV6) {
      lg.Debug("if {} ip {} (IPv6)", a, ipText);
      out.push_back({*ip, b.addr.port});
    } else {
      lg.Debug("if {} ip {} (IPv6) -- skipping (bind is IPv4)", a, ipText);
    }
  }
}

// De-duplicated by text form and sorted by it.
std::vector<xnet::IPPort> SortedUnique(const std::vector<xnet::IPPort>& collected, const DevLog& lg) {
  std::vector<std::pair<std::string, xnet::IPPort>> byText;
  std::set<std::string> seen;
  for (const auto& c : collected) {
    std::string t = BindText(c);
    // The set keeps only the first bind with each text form, so a bind given twice, or also
    // reached by expansion, appears once.
    if (seen.insert(t).second) byText.emplace_back(t, c);
  }
  std::sort(byText.begin(), byText.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<xnet::IPPort> out;
  for (const auto& [text, b] : byText) {
    lg.Info("Bind: {} ({})", text, b.ip.Is4() ? "IPv4" : "IPv6");
    out.push_back(b);
  }
  return out;
}

// "lo [127.0.0.1/8 ::1/128], eth0 [10.0.0.5/24]"
std::string DevicesSeen(const std::vector<NetInterface>& ifaces) {
  std::vector<std::string> parts;
  for (const auto& i : ifaces) parts.push_back(i.Name + " " + AddrList(i.Addrs));
  // An empty listing prints "none", so warnings still name something.
  return parts.empty() ? "none" : Join(parts, ", ");
}

bool HasAddress(const NetInterface& i, const xnet::IP& ip) {
  for (const std::string& a : i.Addrs) {
    // Own addresses are compared with the bind by their text form, with the prefix stripped.
    if (auto own = ParseIfaceAddr(a); own && xnet::IPString(*own) == xnet::IPString(ip)) return true;
  }
  return false;
}

// What start-up cannot capture, as warnings naming the binding and the
// devices seen: a device that is not there, one that carries none of the
// binds, and a bind on an address of no device it listens on (traffic
// mirrored to this host still counts, so the capture goes on).
void WarnUncaptured(const std::string& device, const Netdevice& dev, const std::string& bindings,
                    const std::vector<NetInterface>& ifaces) {
  const std::string seen = DevicesSeen(ifaces);
  const bool any = device == kAnyDevice;
  const auto named = std::find_if(ifaces.begin(), ifaces.end(), [&](const NetInterface& i) { return i.Name == device; });
  // A named device missing from the listing stops with this single warning; "any" is always
  // treated as present.
  if (!any && named == ifaces.end()) {
    log::Warnf("capture-device {}: no such device on this host, so binding={} is not captured (devices seen: {})",
               device, bindings, seen);
    return;
  }
  // With no binds left, one warning is written and no per-bind checks follow.
  if (dev.Binds.empty()) {
    if (any) {
      log::Warnf("no device of this host carries binding={}: nothing is captured (devices seen: {})", bindings, seen);
    } else {
      log::Warnf("capture-device {} carries none of binding={}: nothing is captured (devices seen: {})", device,
                 bindings, seen);
    }
    return;
  }
  // These are warnings only; the device is still returned with its binds.
  for (const auto& b : dev.Binds) {
    std::vector<std::string> owners;
    for (const auto& i : ifaces) {
      if (HasAddress(i, b.ip)) owners.push_back(i.Name);
    }
    if (owners.empty()) {
      log::Warnf("binding {} is not an address of this host: only its traffic that passes {} is captured "
                 "(devices seen: {})",
                 BindText(b), any ? "this host's devices" : device, seen);
    } else if (!any && std::find(owners.begin(), owners.end(), device) == owners.end()) {
      log::Warnf("binding {} is an address of {}, not of capture-device {}: only its traffic that passes {} is "
                 "captured (devices seen: {})",
                 BindText(b), Join(owners, " "), device, device, seen);
    }
  }
}

}  // namespace

Netdevice DenormalizeBindings(const std::string& bindings, bool ipv6, bool quiet,
                              const std::string& device, const InterfaceLister& lister) {
  // Interface listing must see the container's network when one was joined.
  sys::ps::ScopedNetNamespace netns = sys::ps::NetNamespaces::Global().SetDefaultNetNamespace();
  DevLog lg{quiet};
  Netdevice dev;
  dev.Name = device;
  lg.Info("bindingscsv {} iface {}", bindings, device);
  DeviceAddrs addrs = ListDeviceAddrs(device, lister, lg);
  dev.IsLoopback = addrs.loopback;
  // A listing error leaves the device with Err set and no binds; GetCaptureDevices then skips it.
  if (addrs.err) {
    dev.Err = addrs.err;
    return dev;
  }
  // No addresses (device not listed, or listed without any) gives no binds and no error.
  if (addrs.addrs.empty()) return dev;
  const Families families = FamiliesOf(addrs.addrs);
  // Reached when every listed address fails to parse.
  if (!families.v4 && !families.v6) {
    dev.Err = fmt::format("iface {} does not support IPv4 nor IPv6", device);
    lg.Info("{}", *dev.Err);
    return dev;
  }
  std::vector<xnet::IPPort> collected;
  // Each bind is resolved on its own; one that does not parse is warned about and skipped without
  // failing the rest.
  for (std::string_view bind : Split(bindings, ",")) {
    if (auto taken = ResolveBind(bind, ipv6, families, lg)) Expand(*taken, addrs.addrs, collected, lg);
  }
  dev.Binds = SortedUnique(collected, lg);
  return dev;
}

std::vector<Netdevice> GetCaptureDevices(const std::string& capture_device,
                                         const std::string& bindings, bool ipv6,
                                         const InterfaceLister& lister) {
  std::vector<NetInterface> ifaces;
  {
    // The report and the listing used for warnings are made while the default network namespace
    // object lives; DenormalizeBindings sets it again for each device.
    sys::ps::ScopedNetNamespace netns = sys::ps::NetNamespaces::Global().SetDefaultNetNamespace();
    LogInterfacesInfoOnce(lister);
    // A failed listing leaves ifaces empty, so the warnings then report the devices seen as "none"
    // and a named device as absent.
    if (auto listed = lister(); listed.ok()) ifaces = *std::move(listed);
  }
  std::vector<std::string> devices =
      capture_device.empty() ? NetworkDevices() : std::vector<std::string>{capture_device};
  std::vector<Netdevice> out;
  for (const std::string& d : devices) {
    Netdevice dev = DenormalizeBindings(bindings, ipv6, false, d, lister);
    // A device with Err is dropped without any uncaptured warning, so the result may be empty.
    if (dev.Err) continue;
    WarnUncaptured(d, dev, bindings, ifaces);
    out.push_back(std::move(dev));
  }
  return out;
}

bool IsGlobalUnicast(const xnet::IP& ip) {
  if (ip.len == 4) {
    const uint8_t* b = ip.b.data();
    if (IsUnspecified(ip)) return false;
    if (b[0] == 127) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] >= 224 && b[0] <= 239) return false;
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
    return true;
  }
  // Any length other than 4 or 16 is not global unicast.
  if (ip.len != 16) return false;
  const uint8_t* b = ip.b.data();
  if (IsUnspecified(ip)) return false;
  bool loopback = b[15] == 1;
  for (int i = 0; i < 15 && loopback; i++) loopback = b[i] == 0;
  if (loopback) return false;
  // fe80::/10 and ff00::/8 are rejected, as is ::1; e.g. fe80::1 has b[0]=0xfe and b[1]&0xc0=0x80,
  // so it is refused.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  if (b[0] == 0xff) return false;
  return true;
}

std::vector<xnet::IP> SniffableDeviceIPs(const std::string& pattern, bool ipv6,
                                         const InterfaceLister& lister) {
  std::vector<xnet::IP> out;
  // A pattern that does not compile yields no IPs rather than an error, as does a failed listing.
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) return out;
  absl::StatusOr<std::vector<NetInterface>> ifaces = lister();
  if (!ifaces.ok()) return out;
  std::set<std::string> added;
  for (const NetInterface& i : *ifaces) {
    // PartialMatch lets the pattern match anywhere in the name: "eth" selects eth0 and veth1 alike
    // unless the pattern is anchored.
    if (!RE2::PartialMatch(i.Name, re)) continue;
    for (const std::string& a : i.Addrs) {
      std::optional<xnet::IP> ip = ParseIfaceAddr(a);
      // IPv6 addresses are kept only when ipv6 is set; an address carried by several matching
      // interfaces is added once, at its first interface.
      if (!ip || (!ip->Is4() && !ipv6) || !IsGlobalUnicast(*ip)) continue;
      if (added.insert(xnet::IPString(*ip)).second) out.push_back(*ip);
    }
  }
  return out;
}

}  // namespace zq::agents::proto::tcp::sniffer

/*
 * Builds the libpcap filter text for one device's binds. A TCP core comes first: either one port
 * test per direction over all hosts, or one term per bind with optional port-byte masks. On
 * Ethernet only, VLAN alternatives then wrap that core.
 */
#include "agents/proto/tcp/sniffer/capture_filter.h"

#include <algorithm>

#include "agents/sys/text.h"
#include "fmt/format.h"
#include "log/log.h"

namespace zq::agents::proto::tcp::sniffer {

absl::StatusOr<CaptureFilter> composeBPF(int vlanLevels, int vlanId, uint8_t subsamplingBits,
                                         int linkType, const Netdevice& dev) {
  if (dev.Binds.empty() || dev.Err) {
    return absl::InvalidArgumentError(fmt::format("composeBPF error: {}", dev.String()));
  }
  // Counts above 8 clamp to 8, so 12 behaves like 8: the whole low port byte must be zero.
  const unsigned bits = std::min<unsigned>(subsamplingBits, 8);
  CaptureFilter f;
  f.hasIPv6 = std::any_of(dev.Binds.begin(), dev.Binds.end(),
                          [](const xnet::IPPort& b) { return !b.ip.Is4(); });
  // ip proto \tcp matches IPv4 only, so a single IPv6 bind switches the core to the plain tcp
  // primitive.
  std::string text = f.hasIPv6 ? "tcp and (" : "ip proto \\tcp and (";
  std::string mask;
  // For example, bits 3 gives "&7"; at 8 no mask is written and the whole byte is compared with
  // zero.
  if (bits >= 1 && bits <= 7) mask = fmt::format("&{}", (1u << bits) - 1);

  const uint16_t port = dev.Binds.front().port;
  const bool common = std::all_of(dev.Binds.begin(), dev.Binds.end(),
                                  [&](const xnet::IPPort& b) { return b.port == port; });
  if (common && dev.Binds.size() > 1 && bits == 0) {
    std::vector<std::string> hosts;
    for (const auto& b : dev.Binds) hosts.push_back("dst host " + xnet::IPString(b.ip));
    std::string dst = sys::Join(hosts, " or ");
    std::string src = dst;
    // Turns the dst host list into its src twin; stepping past each replaced word keeps the scan
    // moving forward.
    for (size_t at = 0; (at = src.find("dst", at)) != std::string::npos; at += 3) {
      src.replace(at, 3, "src");
    }
    text += fmt::format("(dst port {} and ({})) or (src port {} and ({}))", port, dst, port, src);
  } else {
    std::vector<std::string> terms;
    for (const auto& b : dev.Binds) {
      std::string ip = xnet::IPString(b.ip);
      // tcp[1] and tcp[3] are the low bytes of the source and destination ports, which is the
      // client's port in each direction; IPv6 terms get no such test.
      if (bits > 0 && b.ip.Is4()) {
        terms.push_back(fmt::format(
            "(dst host {} and dst port {} and tcp[1]{}=0) or (src host {} and src port {} and "
            "tcp[3]{}=0)",
            ip, b.port, mask, ip, b.port, mask));
      } else {
        terms.push_back(fmt::format("(dst host {} and dst port {}) or (src host {} and src port {})",
                                    ip, b.port, ip, b.port));
      }
    }
    text += sys::Join(terms, " or ");
  }
  text += ")";

  if (vlanLevels > 0) {
    if (linkType == kDltEthernet) {
      const std::string base = "(" + text + ")";
      text = base;
      // Only the first level carries the id: with 2 levels and id 100 the text is base or ((vlan
      // 100) and base) or (vlan and base).
      for (int level = 0; level < vlanLevels; level++) {
        if (vlanId != 0 && level == 0) {
          text += fmt::format(" or ((vlan {}) and {})", vlanId, base);
        } else {
          text += " or (vlan and " + base + ")";
        }
      }
    } else {
      log::Println("Cannot support VLAN in", dev.Name, "due to DLT:", linkType, "!= DLT_EN10MB");
    }
  }
  f.text = std::move(text);
  return f;
}

}  // namespace zq::agents::proto::tcp::sniffer

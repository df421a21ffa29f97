/*
 * Writes a one-time report of the host's network interfaces from two sources: the capture
 * library's device list and the lister's list. Each source becomes a single log line giving each
 * interface's name, flag names and addresses. The lister's platform IFF_* flags are first mapped
 * into the report's own six bits, so both lines name flags the same way; the capture library's
 * flags are passed to FlagNames as they come. Two process-wide atomic latches limit the report,
 * and the note about net listing, to their first call, even across threads.
 */
#include "agents/proto/tcp/sniffer/interface_report.h"

#include <net/if.h>

#include <atomic>

#include "agents/proto/pcap/pcap.h"
#include "agents/sys/text.h"
#include "fmt/format.h"
#include "log/log.h"

namespace zq::agents::proto::tcp::sniffer {

std::string FlagNames(unsigned bits) {
  static constexpr const char* kNames[] = {"up", "broadcast", "loopback",
                                           "pointtopoint", "multicast", "running"};
  std::vector<std::string> names;
  // Only the low six bits have names and higher bits are ignored, e.g. bits 0b100101 give
  // "up|loopback|running".
  for (unsigned i = 0; i < 6; i++) {
    if (bits & (1u << i)) names.push_back(kNames[i]);
  }
  return names.empty() ? "0" : sys::Join(names, "|");
}

unsigned ReportBitsOfIff(unsigned iff) {
  unsigned bits = 0;
  if (iff & IFF_UP) bits |= 1u << 0;
  if (iff & IFF_BROADCAST) bits |= 1u << 1;
  if (iff & IFF_LOOPBACK) bits |= 1u << 2;
  if (iff & IFF_POINTOPOINT) bits |= 1u << 3;
  if (iff & IFF_MULTICAST) bits |= 1u << 4;
  if (iff & IFF_RUNNING) bits |= 1u << 5;
  return bits;
}

namespace {

void LogPcapList() {
  absl::StatusOr<std::vector<pcap::Interface>> devs = pcap::FindAllDevs();
  // A failed or empty capture-library listing writes only a warning, and the net listing below is
  // still reported.
  if (!devs.ok()) {
    log::Warnf("IFlist/pcap: cannot list network interfaces: {}", std::string(devs.status().message()));
    return;
  }
  if (devs->empty()) {
    log::Warnf("IFlist/pcap: no network interfaces detected");
    return;
  }
  std::string line = "IFlist/pcap:";
  for (const pcap::Interface& d : *devs) {
    std::vector<std::string> addrs;
    for (const auto& a : d.Addresses) {
      xnet::IP ip;
      // A 4-byte address is read as IPv4; any other size is copied as 16 bytes.
      ip.len = static_cast<uint8_t>(a.size() == 4 ? 4 : 16);
      std::copy(a.begin(), a.begin() + ip.len, ip.b.begin());
      addrs.push_back(xnet::IPString(ip));
    }
    line += fmt::format(" <Iface: {} Flags: {} Addrs: [{}]>", d.Name, FlagNames(d.Flags),
                        sys::Join(addrs, " "));
  }
  log::Println(line);
}

void LogNetList(const InterfaceLister& lister) {
  absl::StatusOr<std::vector<NetInterface>> ifaces = lister();
  if (!ifaces.ok()) {
    log::Warnf("IFlist/net: cannot list network interfaces: {}", std::string(ifaces.status().message()));
    return;
  }
  if (ifaces->empty()) {
    log::Warnf("IFlist/net: no network interfaces detected");
    return;
  }
  std::string line = "IFlist/net:";
  for (const NetInterface& i : *ifaces) {
    line += fmt::format(" <Iface: {} Flags: {} Addrs: [{}]>", i.Name,
                        FlagNames(ReportBitsOfIff(i.Flags)), sys::Join(i.Addrs, " "));
  }
  log::Println(line);
}

}  // namespace

void LogInterfacesInfoOnce(const InterfaceLister& lister) {
  static std::atomic<bool> done{false};
  // exchange returns the previous value, so only the first caller, whichever thread it is on, goes
  // on to write both lines.
  if (done.exchange(true)) return;
  LogPcapList();
  LogNetList(lister);
}

void NoteNetListingUsed() {
  static std::atomic<bool> done{false};
  // Same latch pattern, with its own flag, so the note and the report are each written at most
  // once per process.
  if (!done.exchange(true)) log::Println("Using net package to list network interfaces");
}

}  // namespace zq::agents::proto::tcp::sniffer

/*
 * Tests the device functions against kHost, a fixed interface table handed in through Fixed, so
 * results do not depend on the host running them; only the last test reads the real network stack.
 * DenormalizeBindings is checked case by case for its resolved bind text, its loopback flag, its
 * error texts and its String form. GetCaptureDevices is checked for which devices it keeps and for
 * the single warning it logs per case. SniffableDeviceIPs is checked for its name matching and
 * address filtering, and FlagNames for its report text.
 */
#include "agents/proto/tcp/sniffer/netdevice.h"

#include <net/if.h>

#include <gtest/gtest.h>

#include "agents/proto/tcp/sniffer/interface_report.h"
#include "log/testing/captured_log.h"

namespace zq::agents::proto::tcp::sniffer {
namespace {

// The lambda captures its own copy of the table, so the lister stays valid after the caller's
// vector is gone and returns the same interfaces on every call.
InterfaceLister Fixed(std::vector<NetInterface> ifaces) {
  return [ifaces]() -> absl::StatusOr<std::vector<NetInterface>> { return ifaces; };
}

// Each interface drives a different branch: loopback, dual stack with a link-local address, IPv4
// only, no address, IPv6 only, and an address that does not parse.
const std::vector<NetInterface> kHost = {
    {"lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1/8", "::1/128"}},
    {"eth0", IFF_UP, {"10.0.0.5/24", "2001:db8::5/64", "fe80::1/64"}},
    {"eth1", IFF_UP, {"192.168.7.2/24"}},
    {"dummy0", IFF_UP, {}},
    {"v6only", IFF_UP, {"2001:db8::9/64"}},
    {"weird", IFF_UP, {"not-an-address"}},
};

// Keeps the order DenormalizeBindings produced, so comparing against a list also checks its
// sorting.
std::vector<std::string> Texts(const Netdevice& d) {
  std::vector<std::string> out;
  for (const auto& b : d.Binds) out.push_back(BindText(b));
  return out;
}

using V = std::vector<std::string>;

TEST(DenormalizeBindings, Table) {
  struct Case {
    const char* bindings;
    bool ipv6;
    const char* device;
    V want;
  } cases[] = {
      {"0.0.0.0:3306", false, "eth0", {"10.0.0.5:3306"}},
      {"[::]:3306", true, "eth0", {"10.0.0.5:3306", "[2001:db8::5]:3306", "[fe80::1]:3306"}},
      {"[::]:3306", false, "eth0", {"10.0.0.5:3306"}},
      {"10.0.0.9:3306", false, "eth1", {"10.0.0.9:3306"}},  // not owned, still taken
      {"[2001:db8::5]:3306", false, "eth0", {}},           // specific IPv6, switch off
      {"[2001:db8::5]:3306", true, "eth0", {"[2001:db8::5]:3306"}},
      {"0.0.0.0:3306,0.0.0.0:3306,10.0.0.5:3306", false, "eth0", {"10.0.0.5:3306"}},
      {"[::]:3306", true, "ZQtestDEV", {"127.0.0.1:3306", "[::1]:3306"}},
      {"0.0.0.0:3306", true, "ZQtestDEV", {"127.0.0.1:3306"}},
      {"0.0.0.0:3307,0.0.0.0:3306", false, "any",
       {"10.0.0.5:3306", "10.0.0.5:3307", "127.0.0.1:3306", "127.0.0.1:3307", "192.168.7.2:3306",
        "192.168.7.2:3307"}},
      {"10.0.0.1:3306", false, "v6only", {}},  // the device is not IPv4-capable
      {"0.0.0.0:3306", false, "nosuch", {}},
      {"0.0.0.0:3306", false, "dummy0", {}},
      {"bogus,10.0.0.1:3306", false, "eth0", {"10.0.0.1:3306"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bindings) + " on " + c.device);
    Netdevice d = DenormalizeBindings(c.bindings, c.ipv6, true, c.device, Fixed(kHost));
    // gtest streams the message only when the check fails, that is when Err holds a value, so
    // *d.Err is read only in that case.
    EXPECT_FALSE(d.Err) << *d.Err;
    EXPECT_EQ(Texts(d), c.want);
  }
}

TEST(DenormalizeBindings, LoopbackFlagErrorsAndTextForm) {
  // With Err empty, String leaves out the word Error and writes only the flag and the binds.
  Netdevice lo = DenormalizeBindings("127.0.0.1:3306", false, true, "lo", Fixed(kHost));
  EXPECT_TRUE(lo.IsLoopback);
  EXPECT_EQ(lo.String(), "lo(IsLoopback 127.0.0.1:3306)");

  // The only address of weird does not parse, so the device has neither family; Err is set and
  // String shows no binds.
  Netdevice weird = DenormalizeBindings("0.0.0.0:3306", false, true, "weird", Fixed(kHost));
  ASSERT_TRUE(weird.Err);
  EXPECT_EQ(*weird.Err, "iface weird does not support IPv4 nor IPv6");
  EXPECT_EQ(weird.String(), "weird(Error )");

  auto failing = []() -> absl::StatusOr<std::vector<NetInterface>> {
    return absl::UnavailableError("no netlink");
  };
  // A failing lister's message becomes the cause, and an empty listing gives the same error with
  // an empty cause.
  Netdevice any = DenormalizeBindings("0.0.0.0:3306", false, true, "any", failing);
  ASSERT_TRUE(any.Err);
  EXPECT_EQ(*any.Err, "iface any error retrieving addresses: no netlink");
  Netdevice empty = DenormalizeBindings("0.0.0.0:3306", false, true, "any", Fixed({}));
  EXPECT_EQ(*empty.Err, "iface any error retrieving addresses: ");

  Netdevice two = DenormalizeBindings("[::1]:1,10.0.0.1:2", true, true, "lo", Fixed(kHost));
  EXPECT_EQ(two.String(), "lo(IsLoopback 10.0.0.1:2 | [::1]:1)");
}

TEST(GetCaptureDevices, DropsDevicesWithErrorsKeepsThoseWithoutBinds) {
  // weird carries an error and is dropped, dummy0 has no binds but is kept, and an empty capture
  // device falls back to the default list, which is only "any".
  std::vector<Netdevice> devs = GetCaptureDevices("weird", "0.0.0.0:3306", false, Fixed(kHost));
  EXPECT_TRUE(devs.empty());
  devs = GetCaptureDevices("dummy0", "0.0.0.0:3306", false, Fixed(kHost));
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_TRUE(devs[0].Binds.empty());
  devs = GetCaptureDevices("", "0.0.0.0:3306", false, Fixed(kHost));
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].Name, "any");
}

// What start-up cannot capture is a warning naming the binding and the
// devices seen; what it can is none. The capture still goes on.
TEST(GetCaptureDevices, WarnsOfBindsItCannotSee) {
  // The interface listing in kHost order; every expected warning ends with it.
  const std::string seen =
      "(devices seen: lo [127.0.0.1/8 ::1/128], eth0 [10.0.0.5/24 2001:db8::5/64 fe80::1/64], eth1 "
      "[192.168.7.2/24], dummy0 [], v6only [2001:db8::9/64], weird [not-an-address])";
  struct Case {
    const char* device;
    const char* bindings;
    size_t kept;
    std::string warning;  // "" for none
  } cases[] = {
      {"nosuch0", "127.0.0.1:3306", 1,
       "capture-device nosuch0: no such device on this host, so binding=127.0.0.1:3306 is not captured " + seen},
      {"dummy0", "0.0.0.0:3306", 1, "capture-device dummy0 carries none of binding=0.0.0.0:3306: nothing is captured " + seen},
      {"", "[2001:db8::5]:3306", 1, "no device of this host carries binding=[2001:db8::5]:3306: nothing is captured " + seen},
      {"lo", "10.0.0.5:3306", 1,
       "binding 10.0.0.5:3306 is an address of eth0, not of capture-device lo: only its traffic that passes lo is "
       "captured " + seen},
      {"eth0", "10.9.9.9:3306", 1,
       "binding 10.9.9.9:3306 is not an address of this host: only its traffic that passes eth0 is captured " + seen},
      {"", "10.9.9.9:3306", 1,
       "binding 10.9.9.9:3306 is not an address of this host: only its traffic that passes this host's devices is "
       "captured " + seen},
      {"lo", "127.0.0.1:3306", 1, ""},
      {"eth0", "0.0.0.0:3306", 1, ""},
      {"", "10.0.0.5:3306,127.0.0.1:3306", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bindings) + " on " + c.device);
    log::testing::CapturedLog logs;
    std::vector<Netdevice> devs = GetCaptureDevices(c.device, c.bindings, false, Fixed(kHost));
    EXPECT_EQ(devs.size(), c.kept);
    std::vector<std::string> warnings;
    // Lines containing "IFlist/" belong to the interface report, which only the first call of the
    // process writes. Filtering them out keeps the cases independent of their order.
    for (const auto& w : logs.Grep("[WARN] ")) {
      if (w.find("IFlist/") == std::string::npos) warnings.push_back(w);  // the once-a-process report
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << logs.Text();
    } else {
      ASSERT_EQ(warnings.size(), 1u) << logs.Text();
      // Checks for a substring, so the log's prefix before the message does not matter.
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
  }
}

TEST(SniffableDeviceIPs, GlobalAddressesOfMatchingInterfaces) {
  auto texts = [](const std::vector<xnet::IP>& ips) {
    V out;
    for (const auto& ip : ips) out.push_back(xnet::IPString(ip));
    return out;
  };
  // Addresses come out interface by interface in listing order. The link-local fe80::1 is never
  // included, and 2001:db8::5 appears only with ipv6 on.
  EXPECT_EQ(texts(SniffableDeviceIPs("^eth", false, Fixed(kHost))), (V{"10.0.0.5", "192.168.7.2"}));
  EXPECT_EQ(texts(SniffableDeviceIPs("^eth", true, Fixed(kHost))),
            (V{"10.0.0.5", "2001:db8::5", "192.168.7.2"}));
  // "lo" matches only the loopback interface, whose addresses are not global unicast.
  EXPECT_EQ(texts(SniffableDeviceIPs("lo", true, Fixed(kHost))), V{});
  // "(" does not compile as a pattern, so it matches nothing rather than failing.
  EXPECT_EQ(texts(SniffableDeviceIPs("(", true, Fixed(kHost))), V{});
}

TEST(InterfaceReport, FlagNames) {
  EXPECT_EQ(FlagNames(0), "0");
  // IFF bits are first mapped to report bits by ReportBitsOfIff; the names are joined with "|",
  // and no bits at all give "0".
  EXPECT_EQ(FlagNames(ReportBitsOfIff(IFF_UP | IFF_LOOPBACK | IFF_RUNNING)), "up|loopback|running");
  EXPECT_EQ(FlagNames(0x5), "up|loopback");
}

TEST(SystemInterfaces, ListsLoopback) {
  absl::StatusOr<std::vector<NetInterface>> ifaces = SystemInterfaces();
  ASSERT_TRUE(ifaces.ok());
  bool lo = false;
  for (const auto& i : *ifaces) {
    if ((i.Flags & IFF_LOOPBACK) && !i.Addrs.empty()) lo = true;
  }
  EXPECT_TRUE(lo);
  // Uses the real stack with quiet off, so this call also writes its log lines.
  Netdevice d = DenormalizeBindings("0.0.0.0:3306", false, false, "lo");
  EXPECT_TRUE(d.IsLoopback);
  EXPECT_EQ(Texts(d), V{"127.0.0.1:3306"});
}

}  // namespace
}  // namespace zq::agents::proto::tcp::sniffer

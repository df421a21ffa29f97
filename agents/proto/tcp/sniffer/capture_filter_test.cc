/*
 * Checks composeBPF both against exact expected texts and against libpcap itself. Dev builds a
 * device named eth0 from bind strings. ExpectCompiles asks libpcap to compile a text for a given
 * link type without opening any interface. A table test fixes the exact text, IPv6 flag and
 * compilability of each case, and a sweep compiles every combination of binds, bit counts, VLAN
 * settings and link types. A last test pins the error messages.
 */
#include "agents/proto/tcp/sniffer/capture_filter.h"

#include <pcap/pcap.h>

#include <gtest/gtest.h>

namespace zq::agents::proto::tcp::sniffer {
namespace {

Netdevice Dev(std::vector<std::string> binds) {
  Netdevice d;
  d.Name = "eth0";
  // The parse result is dereferenced, so every bind string in these tests must parse.
  for (const auto& b : binds) d.Binds.push_back(*xnet::getIPandPort(b, true));
  return d;
}

// Every filter the agent makes must compile in libpcap for its link type.
void ExpectCompiles(const std::string& text, int linkType) {
  // A dead handle carries only the link type and snapshot length, which is all pcap_compile needs
  // to check a filter.
  pcap_t* dead = pcap_open_dead(linkType, 65535);
  ASSERT_NE(dead, nullptr);
  struct bpf_program prog;
  // Optimization is on and the netmask unknown; a failure is reported with libpcap's own message
  // and the offending text.
  int rc = pcap_compile(dead, &prog, text.c_str(), 1, PCAP_NETMASK_UNKNOWN);
  EXPECT_EQ(rc, 0) << pcap_geterr(dead) << " in: " << text;
  // The program is freed only after a successful compile; the handle is closed in both cases.
  if (rc == 0) pcap_freecode(&prog);
  pcap_close(dead);
}

// Each case pins the exact text. 12 bits gives the same text as 8, and link type 113 with VLAN
// settings gives the text with no VLAN parts.
TEST(ComposeBPF, Table) {
  struct Case {
    std::vector<std::string> binds;
    uint8_t bits;
    int vlanLevels;
    int vlanId;
    int linkType;
    const char* want;
    bool ipv6;
  } cases[] = {
      {{"10.0.0.1:3306"}, 0, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 3306) or (src host 10.0.0.1 and src "
       "port 3306))",
       false},
      {{"10.0.0.1:3306", "10.0.0.2:3306"}, 0, 0, 0, 1,
       "ip proto \\tcp and ((dst port 3306 and (dst host 10.0.0.1 or dst host 10.0.0.2)) or (src "
       "port 3306 and (src host 10.0.0.1 or src host 10.0.0.2)))",
       false},
      {{"10.0.0.1:3306", "10.0.0.2:3307"}, 0, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 3306) or (src host 10.0.0.1 and src "
       "port 3306) or (dst host 10.0.0.2 and dst port 3307) or (src host 10.0.0.2 and src port "
       "3307))",
       false},
      {{"10.0.0.1:3306"}, 3, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 3306 and tcp[1]&7=0) or (src host "
       "10.0.0.1 and src port 3306 and tcp[3]&7=0))",
       false},
      {{"10.0.0.1:3306"}, 1, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 3306 and tcp[1]&1=0) or (src host "
       "10.0.0.1 and src port 3306 and tcp[3]&1=0))",
       false},
      {{"10.0.0.1:3306"}, 8, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 3306 and tcp[1]=0) or (src host "
       "10.0.0.1 and src port 3306 and tcp[3]=0))",
       false},
      {{"10.0.0.1:3306"}, 12, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 3306 and tcp[1]=0) or (src host "
       "10.0.0.1 and src port 3306 and tcp[3]=0))",
       false},
      // Subsampling with a common port: one term per address, IPv6 kept plain.
      {{"10.0.0.1:3306", "[2001:db8::5]:3306"}, 2, 0, 0, 113,
       "tcp and ((dst host 10.0.0.1 and dst port 3306 and tcp[1]&3=0) or (src host 10.0.0.1 and "
       "src port 3306 and tcp[3]&3=0) or (dst host 2001:db8::5 and dst port 3306) or (src host "
       "2001:db8::5 and src port 3306))",
       true},
      {{"10.0.0.1:3306"}, 0, 2, 100, 1,
       "(ip proto \\tcp and ((dst host 10.0.0.1 and dst port 3306) or (src host 10.0.0.1 and src "
       "port 3306))) or ((vlan 100) and (ip proto \\tcp and ((dst host 10.0.0.1 and dst port 3306) "
       "or (src host 10.0.0.1 and src port 3306)))) or (vlan and (ip proto \\tcp and ((dst host "
       "10.0.0.1 and dst port 3306) or (src host 10.0.0.1 and src port 3306))))",
       false},
      {{"10.0.0.1:3306"}, 0, 1, 0, 1,
       "(ip proto \\tcp and ((dst host 10.0.0.1 and dst port 3306) or (src host 10.0.0.1 and src "
       "port 3306))) or (vlan and (ip proto \\tcp and ((dst host 10.0.0.1 and dst port 3306) or "
       "(src host 10.0.0.1 and src port 3306))))",
       false},
      // No VLAN parts on a cooked capture.
      {{"10.0.0.1:3306"}, 0, 2, 100, 113,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 3306) or (src host 10.0.0.1 and src "
       "port 3306))",
       false},
  };
  for (const Case& c : cases) {
    // The expected text labels any failure, so a failing row is easy to find.
    SCOPED_TRACE(c.want);
    absl::StatusOr<CaptureFilter> f = composeBPF(c.vlanLevels, c.vlanId, c.bits, c.linkType, Dev(c.binds));
    ASSERT_TRUE(f.ok()) << f.status();
    EXPECT_EQ(f->text, c.want);
    EXPECT_EQ(f->hasIPv6, c.ipv6);
    ExpectCompiles(f->text, c.linkType);
  }
}

// The sweep compiles 4 bind sets × 6 bit counts × 3 VLAN depths × 2 ids × 3 link types, which is
// 432 filters.
TEST(ComposeBPF, EveryVariantCompilesOnEveryLinkType) {
  const std::vector<std::vector<std::string>> bind_sets = {
      {"127.0.0.1:3306"},
      {"127.0.0.1:3306", "10.1.1.1:3306", "10.1.1.2:3306"},
      {"127.0.0.1:3306", "[::1]:3307"},
      {"[::1]:3306", "[fe80::1]:3306"},
  };
  for (const auto& binds : bind_sets) {
    // 9 is clamped like 8; 1, 5 and 7 write the masks &1, &31 and &127.
    for (uint8_t bits : {0, 1, 5, 7, 8, 9}) {
      for (int vlan : {0, 1, 3}) {
        for (int id : {0, 42}) {
          // Only 1 gets VLAN parts; 0 and 113 take the logged path and compile the core alone.
          for (int dlt : {0, 1, 113}) {
            auto f = composeBPF(vlan, id, bits, dlt, Dev(binds));
            ASSERT_TRUE(f.ok());
            ExpectCompiles(f->text, dlt);
          }
        }
      }
    }
  }
}

// The message is the prefix followed by the device's String() form, as the two expected texts
// show.
TEST(ComposeBPF, DeviceWithoutBindsOrWithErrorFails) {
  Netdevice none;
  none.Name = "eth9";
  EXPECT_EQ(std::string(composeBPF(0, 0, 0, 1, none).status().message()), "composeBPF error: eth9()");
  Netdevice bad = Dev({"10.0.0.1:3306"});
  bad.Err = "boom";
  EXPECT_EQ(std::string(composeBPF(0, 0, 0, 1, bad).status().message()),
            "composeBPF error: eth0(Error 10.0.0.1:3306)");
}

}  // namespace
}  // namespace zq::agents::proto::tcp::sniffer

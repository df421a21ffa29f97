/*
 * Table tests for the address helpers: GetBindStr turns "address:port" text into one canonical
 * bind text or "", getIPandPort yields address bytes and port, GetIP and GetIPStr give bytes and
 * canonical text for a bare address, SplitHostAndPort splits host names as well, and
 * GetOrResolveBindStr returns canonical bind texts for literals or looked-up names. Each table
 * loop streams the case's input into the failure message, so a failing row names itself.
 */
#include "xnet/addr.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zq::xnet {
namespace {

// The valid rows show the rules: an IPv4-mapped IPv6 address folds to plain IPv4, only the longest
// zero run is compressed (three zeros beat two, a lone zero stays), a bare "0" becomes the IPv6
// any-address, and a port's leading zero is dropped (03306 gives 3306) while an octet's leading
// zero is refused.
TEST(GetBindStr, NormalisesAddressAndPort) {
  // The empty-want rows cover host names, ports above 65535, signed ports, zone suffixes, missing
  // parts, stray brackets and a short IPv4 text.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"10.0.0.1:3306", "10.0.0.1:3306"},
      {"[::1]:3306", "[::1]:3306"},
      {"::1:3306", "[::1]:3306"},
      {"[::ffff:10.0.0.1]:3306", "10.0.0.1:3306"},
      {"::ffff:10.0.0.1:3306", "10.0.0.1:3306"},
      {"[2001:0db8:0:0:0:0:0:1]:3306", "[2001:db8::1]:3306"},
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},
      {"[1:0:2:3:4:5:6:7]:1", "[1:0:2:3:4:5:6:7]:1"},
      {"[::102:304]:1", "[::102:304]:1"},
      {"0:3306", "[::]:3306"},
      {"0:1", "[::]:1"},
      {"[1.2.3.4]:80", "1.2.3.4:80"},
      {"10.0.0.1:03306", "10.0.0.1:3306"},
      {"10.0.0.1:0", "10.0.0.1:0"},
      {"10.0.0.1:65535", "10.0.0.1:65535"},
      // Unusable texts.
      {"localhost:3306", ""},
      {"10.0.0.1:70000", ""},
      {"10.0.0.1:65536", ""},
      {"10.0.0.1:", ""},
      {"10.0.0.1", ""},
      {"10.0.0.1:+80", ""},
      {"10.0.0.1:-1", ""},
      {"010.0.0.1:3306", ""},
      {"1.2.3:3306", ""},
      {"[::1]3306", ""},
      {"[::1]:", ""},
      {"[]:3306", ""},
      {"[::1]:33]:06", ""},
      {"fe80::1%eth0:3306", ""},
      {"1:2", ""},
      {"a:1", ""},
      {"", ""},
      {":", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.want) << c.in;
}

// The all-zero address is refused unless the second argument is true.
TEST(GetIPandPort, AnyAddressNeedsAllowZero) {
  EXPECT_FALSE(getIPandPort("0:3306", false));
  EXPECT_FALSE(getIPandPort("0:1", false));
  auto any = getIPandPort("0:3306", true);
  ASSERT_TRUE(any);
  // Even the any-address comes back in the 16-byte IPv6 form, not as 4 bytes.
  EXPECT_EQ(any->ip.len, 16);
  EXPECT_TRUE(std::all_of(any->ip.b.begin(), any->ip.b.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(any->port, 3306);

  // An IPv4 text is held in 4 bytes in the order of its dotted parts.
  auto v4 = getIPandPort("192.168.1.20:33060", false);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->ip.len, 4);
  EXPECT_EQ(v4->ip.b[0], 192);
  EXPECT_EQ(v4->ip.b[3], 20);
  EXPECT_EQ(v4->port, 33060);

  // The last group's low byte lands in b[15].
  auto v6 = getIPandPort("[2001:db8::7]:3306", false);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ip.len, 16);
  EXPECT_EQ(v6->ip.b[15], 7);
}

// Brackets are accepted only in balanced pairs around an IPv6 text, and hex digits come back
// lower-cased.
TEST(GetIP, BytesAndCanonicalText) {
  struct Case {
    const char* in;
    int len;  // 0: nothing
    const char* text;
  } cases[] = {
      {"10.0.0.1", 4, "10.0.0.1"},
      {"::ffff:10.0.0.1", 4, "10.0.0.1"},
      {"[::1]", 16, "::1"},
      {"::", 16, "::"},
      {"2001:DB8::A", 16, "2001:db8::a"},
      {"[::1", 0, ""},
      {"::1]", 0, ""},
      {"1", 0, ""},
      {"", 0, ""},
      {"[]", 0, ""},
      {"256.0.0.1", 0, ""},
      {"db.example", 0, ""},
  };
  for (const auto& c : cases) {
    auto ip = GetIP(c.in);
    // A failed GetIP is compared as length 0, matching the table's convention.
    EXPECT_EQ(ip ? ip->len : 0, c.len) << c.in;
    EXPECT_EQ(GetIPStr(c.in), c.text) << c.in;
  }
}

// Failing rows cover lists, spaces, '@' and '!' in names, an empty host or port, ports above 65535
// or not numeric, and unbalanced or empty brackets.
TEST(SplitHostAndPort, HostAndPortOrNothing) {
  struct Case {
    const char* in;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"db.example:3306", "db.example", 3306},
      {"[::1]:3306", "::1", 3306},
      {"::1:3306", "::1", 3306},
      {"10.0.0.1:0", "10.0.0.1", 0},
      {"db.example:3306,db2:3306", "", 0},
      {"db example:3306", "", 0},
      {"user@db:3306", "", 0},
      {"db!:3306", "", 0},
      {":3306", "", 0},
      {"db:", "", 0},
      {"db", "", 0},
      {"db:70000", "", 0},
      {"db:x1", "", 0},
      {"[]:3306", "", 0},
      {"[[db]:3306", "", 0},
      {"d[b:3306", "", 0},
  };
  for (const auto& c : cases) {
    HostPort hp = SplitHostAndPort(c.in);
    EXPECT_EQ(hp.host, c.host) << c.in;
    // The port is checked only for successful splits; a failed split's port is not part of the
    // contract.
    if (!hp.host.empty()) {
      EXPECT_EQ(hp.port, c.port) << c.in;
    }
  }
}

// Literal addresses come back as a single canonical entry, with the bare "0" host again widened to
// the IPv6 any-address.
TEST(GetOrResolveBindStr, AddressesNamesAndFailures) {
  EXPECT_EQ(GetOrResolveBindStr("10.0.0.1:3306"), std::vector<std::string>{"10.0.0.1:3306"});
  EXPECT_EQ(GetOrResolveBindStr("0:3306"), std::vector<std::string>{"[::]:3306"});
  // localhost is answered from the hosts file, so no query leaves the host.
  auto local = GetOrResolveBindStr("localhost:3306");
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1:3306"), local.end());
  // Every resolved entry must already be in GetBindStr's canonical form.
  for (const auto& b : local) EXPECT_EQ(GetBindStr(b), b) << "not normalised: " << b;
  // An out-of-range port, a space in the name or a missing port each give an empty list.
  EXPECT_TRUE(GetOrResolveBindStr("localhost:99999").empty());
  EXPECT_TRUE(GetOrResolveBindStr("local host:3306").empty());
  EXPECT_TRUE(GetOrResolveBindStr("localhost").empty());
}

}  // namespace
}  // namespace zq::xnet

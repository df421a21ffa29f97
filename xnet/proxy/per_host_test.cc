/*
 * Checks how PerHost parses and matches NO_PROXY entries, that Dial routes by host while passing
 * the whole address on, and SplitHostPort's error texts.
 */
#include "xnet/proxy/per_host.h"

#include <gtest/gtest.h>

namespace zq::xnet::proxy {
namespace {

// Stands for a real dialer; only its identity matters here.
class Named final : public Dialer {
 public:
  // Records the address and fails, so no socket is ever opened.
  absl::StatusOr<Conn> Dial(std::string_view, std::string_view address, Deadline) override {
    last = std::string(address);
    return absl::UnavailableError("named dialer");
  }
  std::string last;
};

TEST(PerHost, NoProxyEntries) {
  auto def = std::make_shared<Named>(), bypass = std::make_shared<Named>();
  PerHost p(def, bypass);
  // The list mixes spacing, an empty entry, a trailing dot, an IPv4-mapped network and an invalid
  // entry that must be ignored.
  p.AddFromString("10.0.0.0/8, *.internal., db1,,  192.168.1.7 ,2001:db8::/32, ::ffff:172.16.0.0/108, bad/99, .corp");
  struct Case {
    const char* host;
    bool bypassed;
  } cases[] = {
      {"10.1.2.3", true},       {"11.1.2.3", false},      {"x.internal", true}, {"a.b.internal", true},
      {"internal", true},       {"xinternal", false},     {"db1", true},        {"DB1", false},
      {"db1.example", false},   {"192.168.1.7", true},    {"192.168.1.8", false},
      {"::ffff:192.168.1.7", true}, {"2001:db8::5", true}, {"2001:db9::5", false},
      {"172.16.9.9", true},     {"172.32.0.1", false},    {".corp", true},      {"x.corp", false},
  };
  for (const auto& c : cases) {
    // Only pointer identity tells which dialer was chosen.
    EXPECT_EQ(p.DialerFor(c.host).get(), c.bypassed ? bypass.get() : def.get()) << c.host;
  }
}

TEST(PerHost, DialChoosesByHostAndPassesAddress) {
  auto def = std::make_shared<Named>(), bypass = std::make_shared<Named>();
  PerHost p(def, bypass);
  p.AddFromString("db1");
  auto deadline = Clock::now() + std::chrono::seconds(1);
  EXPECT_FALSE(p.Dial("tcp", "db1:3306", deadline).ok());
  EXPECT_EQ(bypass->last, "db1:3306");
  // The bracketed IPv6 host is not in the list, so the default dialer gets the full address.
  EXPECT_FALSE(p.Dial("tcp", "[::1]:443", deadline).ok());
  EXPECT_EQ(def->last, "[::1]:443");
  // Without a port, SplitHostPort's error is returned unchanged.
  auto bad = p.Dial("tcp", "db1", deadline);
  EXPECT_EQ(std::string(bad.status().message()), "address db1: missing port in address");
}

TEST(SplitHostPort, GoErrors) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"h:1", "h", "1", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {":80", "", "80", nullptr},
      {"h", nullptr, nullptr, "address h: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"[::1]:80:1", nullptr, nullptr, "address [::1]:80:1: too many colons in address"},
      {"a]b:1", nullptr, nullptr, "address a]b:1: unexpected ']' in address"},
  };
  // An empty host before the port is accepted; an unbracketed IPv6 address with a port is not.
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err) {
      EXPECT_EQ(std::string(r.status().message()), c.err) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

}  // namespace
}  // namespace zq::xnet::proxy

/*
 * Checks FromURL's error texts, default port and decoded credentials, and which dialer
 * FromEnvironment builds for each mix of variables; each environment case runs in its own child
 * process.
 */
#include "xnet/proxy/from.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/netpeers/peers.h"
#include "xnet/proxy/per_host.h"
#include "xnet/proxy/socks5.h"

namespace zq::xnet::proxy {
namespace {

using tests::netpeers::RunInChild;

TEST(FromURL, ChecksAndDefaults) {
  struct Case {
    const char* url;
    const char* addr;  // of the SOCKS5 dialer, or nullptr
    const char* err;
  } cases[] = {
      {"socks5://proxy.example", "proxy.example:1080", nullptr},
      {"socks://proxy.example:1081", "proxy.example:1081", nullptr},
      {"socks5://[::1]", "[::1]:1080", nullptr},
      {"http://proxy.example:3128", nullptr, "proxy: unknown scheme: http"},
      {"socks5://proxy.example:0", nullptr, "proxy: invalid port in proxy.example:0"},
      {"socks5://proxy.example:70000", nullptr, "proxy: invalid port in proxy.example:70000"},
      {"socks5://a:b:1", nullptr, "proxy: invalid Host a:b:1"},
      {"socks5:opaque", nullptr, "proxy: invalid URL"},
      {"/relative", nullptr, "proxy: invalid URL"},
  };
  // Every URL here parses; "socks5:opaque" and "/relative" then fail in FromURL because their host
  // is empty.
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.status();
    auto d = FromURL(&*u, Direct());
    if (c.err) {
      EXPECT_EQ(std::string(d.status().message()), c.err) << c.url;
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.url << ": " << d.status();
    // The cast checks that FromURL built a Socks5 dialer, whose addr() holds the host together
    // with its port.
    auto* s = dynamic_cast<Socks5*>(d->get());
    ASSERT_NE(s, nullptr) << c.url;
    EXPECT_EQ(s->addr(), c.addr);
  }
  EXPECT_EQ(std::string(FromURL(nullptr, Direct()).status().message()), "proxy: invalid URL");

  // ParseURL decodes the escapes: "%20" gives a space and "%3A" a colon.
  auto creds = ParseURL("socks5://al%20ice:s3cr%3At@p:1");
  auto d = FromURL(&*creds, Direct());
  ASSERT_TRUE(d.ok());
  auto* s = dynamic_cast<Socks5*>(d->get());
  EXPECT_EQ(s->user(), "al ice");
  EXPECT_EQ(s->password(), "s3cr:t");
}

// Describes the dialer FromEnvironment gives under the environment env, in
// a child process so the test's own environment stays as it was.
std::string FromEnv(const std::vector<std::pair<const char*, const char*>>& env) {
  return RunInChild([&]() -> std::string {
    // All five variables are cleared first, so only the case's own settings count.
    for (const char* v : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) unsetenv(v);
    for (const auto& [k, v] : env) setenv(k, v, 1);
    auto d = FromEnvironment();
    // FromEnvironment hands back the Direct() pointer itself when no variable yields a dialer, so
    // pointer equality identifies it.
    if (d == Direct()) return "direct";
    std::string out;
    auto* per = dynamic_cast<PerHost*>(d.get());
    if (per) {
      // Probing "db1" shows whether the NO_PROXY list sent that host to the bypass side.
      out = std::string("perhost(db1:") + (per->DialerFor("db1") == Direct() ? "direct" : "proxy") + ") ";
      d = per->def();
    }
    auto* s = dynamic_cast<Socks5*>(d.get());
    return out + (s ? "socks5 " + s->addr() : "other");
  });
}

// An "http" value, an empty value and a failing SOCKS_SERVER are each skipped for the next
// variable; an empty NO_PROXY falls back to no_proxy, whose "other" leaves db1 on the proxy.
TEST(FromEnvironment, ChoosesFromVariables) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* want;
  } cases[] = {
      {{}, "direct"},
      {{{"ALL_PROXY", "proxyhost:1080"}}, "socks5 proxyhost:1080"},
      {{{"ALL_PROXY", "http://proxyhost:3128"}}, "direct"},
      {{{"ALL_PROXY", "socks5://proxyhost"}}, "socks5 proxyhost:1080"},
      {{{"all_proxy", "socks5://low:2"}}, "socks5 low:2"},
      {{{"SOCKS_SERVER", "first:1"}, {"ALL_PROXY", "second:2"}}, "socks5 first:1"},
      {{{"SOCKS_SERVER", "ftp://bad:1"}, {"ALL_PROXY", "second:2"}}, "socks5 second:2"},
      {{{"ALL_PROXY", "p:1"}, {"NO_PROXY", "db1"}}, "perhost(db1:direct) socks5 p:1"},
      {{{"ALL_PROXY", "p:1"}, {"no_proxy", "db1"}}, "perhost(db1:direct) socks5 p:1"},
      {{{"ALL_PROXY", "p:1"}, {"NO_PROXY", ""}, {"no_proxy", "other"}}, "perhost(db1:proxy) socks5 p:1"},
      {{{"ALL_PROXY", ""}}, "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromEnv(c.env), c.want);
}

}  // namespace
}  // namespace zq::xnet::proxy

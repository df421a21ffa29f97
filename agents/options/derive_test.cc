// The rules ConfigInit applies to option values, case by case.
#include "agents/options/derive.h"

#include "agents/options/mysql_options.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include "log/testing/captured_log.h"

namespace zq::agents::options {
namespace {

// Each input is checked against both clamps: sample lengths cap at 63488 and digest lengths at
// 65000, so 63489 passes the digest clamp but not the sample one, and non-positive inputs become
// each ceiling.
TEST(OptionsDerive, Clamps) {
  struct Case {
    int64_t in, sample, digest;
  } cases[] = {
      {-1, 63488, 65000}, {0, 63488, 65000}, {1, 1, 1}, {4096, 4096, 4096},
      {63489, 63488, 63489}, {70000, 63488, 65000}, {INT64_MAX, 63488, 65000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClampSampleLength(c.in), c.sample) << c.in;
    EXPECT_EQ(EffectiveMaxDigestLength(c.in), c.digest) << c.in;
  }
}

TEST(OptionsDerive, SubsamplingAndCaptureMode) {
  EXPECT_EQ(SubsamplingMultiplier(3, true), 8u);
  EXPECT_EQ(SubsamplingMultiplier(3, false), 1u);
  EXPECT_EQ(SubsamplingMultiplier(0, true), 1u);
  // 63 is the largest exponent that still shifts; 64 gives 0.
  EXPECT_EQ(SubsamplingMultiplier(63, true), uint64_t(1) << 63);
  EXPECT_EQ(SubsamplingMultiplier(64, true), 0u);
  struct Case {
    const char* in;
    std::optional<int> mode;
    const char* stored;
  } cases[] = {{"sync", 0, "sync"}, {"ASYNC", 1, "async"}, {"Auto", 2, "auto"}, {"fast", std::nullopt, "fast"},
               {"", std::nullopt, ""}};
  for (const auto& c : cases) {
    std::string m = c.in;
    EXPECT_EQ(CaptureModeOf(m), c.mode) << c.in;
    // The argument is lower-cased in place, as "ASYNC" becoming "async" shows.
    EXPECT_EQ(m, c.stored) << c.in;
  }
}

// A comma is no separator, "0x" fails both bases, a hexadecimal piece needs exactly 16 digits,
// zero is never kept and blanks around a piece are trimmed; the last case's two pieces name the
// same id, so the map holds it once.
TEST(OptionsDerive, DebugQueries) {
  struct Case {
    const char* text;
    std::map<uint64_t, bool> ids;
  } cases[] = {
      {"12 34", {{12, true}, {34, true}}},
      {"12,34", {}},  // one piece, rejected
      {"000000000000000a", {{10, true}}},
      {"0x000000000000000a", {}},
      {"00000000000000000a", {}},  // hexadecimal, but not 16 digits
      {"0", {}},
      {"0000000000000000", {}},
      {"  7   ", {{7, true}}},
      {"ffffffffffffffff 18446744073709551615", {{UINT64_MAX, true}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDebugQueries(c.text), c.ids) << c.text;
}

TEST(OptionsDerive, InterfaceBindings) {
  // A fixed interface list replaces the system's, so the expected binds depend only on these
  // addresses.
  proto::tcp::sniffer::InterfaceLister lister = []() -> absl::StatusOr<std::vector<proto::tcp::sniffer::NetInterface>> {
    return std::vector<proto::tcp::sniffer::NetInterface>{
        {"lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1/8", "::1/128"}},
        {"eth0", IFF_UP, {"10.1.2.3/24", "2001:db8::5/64", "fe80::1/64"}},
        {"eth1", IFF_UP, {"10.9.9.9/24"}},
    };
  };
  struct Case {
    const char* text;
    bool ipv6;
    std::vector<std::string> binds;
  } cases[] = {
      {"eth0:3306", false, {"10.1.2.3:3306"}},
      {"eth0:3306", true, {"10.1.2.3:3306", "[2001:db8::5]:3306"}},
      {"eth.*:3306,eth0:3306", false, {"10.1.2.3:3306", "10.9.9.9:3306"}},
      {"eth1:3306,nocolon", false, {"10.9.9.9:3306"}},
      {"eth1:0,eth1:65535,eth1:x,:3306,eth1:", false, {}},
      {" eth1 : 3307 ", false, {"10.9.9.9:3307"}},
      {"lo:3306", true, {}},  // loopback addresses are not sniffable
  };
  // eth0's fe80::1 never appears, even with IPv6 on; eth.* matches both devices and eth0's repeat
  // is dropped; rejected items (port 0 or 65535, non-digits, empty pattern or port) leave the
  // valid ones intact.
  for (const auto& c : cases) EXPECT_EQ(ParseIfaceBinding(c.text, c.ipv6, lister), c.binds) << c.text;
}

// Every option naming a path the agent runs, reads, writes or dials as root
// is dropped from a fetched configuration with a warning naming it; the
// others stay.
TEST(OptionsDerive, ApiConfigNeverSetsPaths) {
  // Collects the log lines written during the test so each warning can be searched.
  log::testing::CapturedLog logs;
  std::map<std::string, std::string> fetched = {
      {"pcap-helper", "/tmp/evil"}, {"dump-file", "/etc/shadow"},   {"query-log", "/etc/passwd"},
      {"log-dir", "/etc/cron.d"},   {"lock-dir", "/etc"},           {"run-dir", "/tmp/elsewhere"},
      {"max-conn", "10"},           {"aggr-bin-proto", "false"}};
  DropRemoteOnlyForbidden(fetched);
  // The six path options are gone and the two others stay untouched.
  EXPECT_EQ(fetched, (std::map<std::string, std::string>{{"aggr-bin-proto", "false"}, {"max-conn", "10"}}));
  for (const char* name : {"pcap-helper", "dump-file", "query-log", "log-dir", "lock-dir", "run-dir"}) {
    auto lines = logs.Grep(std::string("ignoring option ") + name + " in the configuration fetched from the API");
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_TRUE(lines[0].starts_with("[WARN] ")) << lines[0];
  }
  // Exactly six warnings: no option is reported twice and the kept options are not reported.
  EXPECT_EQ(logs.Count("ignoring option"), 6u);
}

TEST(OptionsDerive, SecondsToDuration) {
  // 360 and 0.5 times 1e9 are exact in a double, so they compare equal to whole nanosecond counts.
  EXPECT_EQ(SecondsToDuration(360), std::chrono::seconds(360));
  EXPECT_EQ(SecondsToDuration(0.5), std::chrono::milliseconds(500));
  EXPECT_EQ(SecondsToDuration(0), std::chrono::nanoseconds(0));
  // 9.3e9 seconds is 9.3e18 ns, over the 9.2e18 limit; NaN fails as not finite.
  for (double bad : {-1.0, 1e300, 9.3e9, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(SecondsToDuration(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zq::agents::options

/*
 * Tests ParseReplayOptions: accepted values and defaults, the exact message for each rejected
 * value, and that capture files keep the order given on the command line.
 */
#include "tools/zq-replay/options.h"

#include <gtest/gtest.h>

namespace zq::tools::replay {
namespace {

TEST(ReplayOptions, Accepted) {
  // Two --binding options, one holding an IPv4 and a bracketed IPv6 item, must join into one comma
  // list in argument order.
  auto o = ParseReplayOptions({"--binding=127.0.0.1:3307,[::1]:3306", "--binding=10.0.0.1:3306",
                               "--max-digest-length=10", "--no-text", "f.pcap"});
  ASSERT_TRUE(o.ok()) << o.status();
  EXPECT_EQ(o->binds, "127.0.0.1:3307,[::1]:3306,10.0.0.1:3306");
  EXPECT_EQ(o->maxDigestLength, 10);
  EXPECT_FALSE(o->withText);
  EXPECT_EQ(o->files, std::vector<std::string>{"f.pcap"});
  // With only a file, the defaults hold: the loopback binding and a digest limit of 2048.
  auto d = ParseReplayOptions({"f.pcap"});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->binds, "127.0.0.1:3306");
  EXPECT_EQ(d->maxDigestLength, 2048);
  // 65000, the upper bound, is accepted as given.
  EXPECT_EQ(ParseReplayOptions({"--max-digest-length=65000", "f"})->maxDigestLength, 65000);
  auto m = ParseReplayOptions({"--metrics", "--host-id=7", "f"});
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->metrics);
  EXPECT_EQ(m->hostId, 7u);
}

TEST(ReplayOptions, BadValuesAreNamed) {
  struct Case {
    std::string arg;
    std::string error;
  } cases[] = {
      {"--binding=127.0.0.1:3307,x:y", "bad --binding item \"x:y\": not an IP address and port"},
      {"--binding=127.0.0.1:3307,", "bad --binding item \"\": not an IP address and port"},
      {"--binding=127.0.0.1", "bad --binding item \"127.0.0.1\": not an IP address and port"},
      {"--binding=", "empty --binding"},
      {"--max-digest-length=-1", "bad --max-digest-length \"-1\": a whole number from 10 to 65000"},
      {"--max-digest-length=0", "bad --max-digest-length \"0\": a whole number from 10 to 65000"},
      {"--max-digest-length=9", "bad --max-digest-length \"9\": a whole number from 10 to 65000"},
      {"--max-digest-length=65001", "bad --max-digest-length \"65001\": a whole number from 10 to 65000"},
      {"--max-digest-length=99999999999999999999",
       "bad --max-digest-length \"99999999999999999999\": a whole number from 10 to 65000"},
      {"--max-digest-length=12x", "bad --max-digest-length \"12x\": a whole number from 10 to 65000"},
      {"--host-id=0", "bad --host-id \"0\": a whole number from 1"},
      {"--host-id=-3", "bad --host-id \"-3\": a whole number from 1"},
      {"--frobnicate", "unknown option --frobnicate"},
  };
  // Each bad option is paired with a file, so the error comes from the option and not from a
  // missing capture file.
  for (const Case& c : cases) {
    auto o = ParseReplayOptions({c.arg, "f.pcap"});
    ASSERT_FALSE(o.ok()) << c.arg;
    EXPECT_EQ(o.status().message(), c.error) << c.arg;
  }
  // With no arguments at all the only error left is the missing capture file.
  EXPECT_EQ(ParseReplayOptions({}).status().message(), "no capture file");
}

TEST(ReplayOptions, CaptureFilesInTheirOrder) {
  // Options between files do not reorder them, and a repeated file is kept twice.
  auto o = ParseReplayOptions({"b.pcap", "--no-text", "a.pcap", "b.pcap"});
  ASSERT_TRUE(o.ok()) << o.status();
  EXPECT_EQ(o->files, (std::vector<std::string>{"b.pcap", "a.pcap", "b.pcap"}));
  // An unknown option after the files still fails the parse.
  EXPECT_EQ(ParseReplayOptions({"a.pcap", "--frobnicate"}).status().message(), "unknown option --frobnicate");
}

}  // namespace
}  // namespace zq::tools::replay

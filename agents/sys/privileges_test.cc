/*
 * Checks CapEff parsing against sample status texts, including short, odd-length and undecodable
 * values and a different capability line. HasPrivileges is then checked at each level, against a
 * temporary status file and a missing one.
 */
#include "agents/sys/privileges.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace zq::agents::sys {
namespace {

TEST(StatusHasNetRaw, CapEffLines) {
  struct Case {
    const char* status;
    bool want;
  } cases[] = {
      {"Name:\tx\nCapEff:\t0000000000002000\n", true},   // only bit 13
      {"CapEff:\t0000000000001000\n", false},            // only bit 12
      {"CapEff:\t000001ffffffffff\n", true},
      {"CapEff:\t2000\n", true},
      {"CapEff:\t20\n", false},                          // fewer than two bytes
      {"CapEff:\tzz\nCapEff:\t0000000000002000\n", true}, // undecodable line skipped
      {"CapEff:\t000\nCapEff:\t0000\n", false},
      {"CapPrm:\t0000000000002000\n", false},
      {"", false},
  };
  // Each failing case prints its status text.
  for (const Case& c : cases) EXPECT_EQ(StatusHasNetRaw(c.status), c.want) << c.status;
}

TEST(HasPrivileges, Levels) {
  auto path = std::filesystem::temp_directory_path() / ("zq-status-" + std::to_string(::getpid()));
  std::ofstream(path) << "Name:\tzq\nCapEff:\t0000000000002000\n";
  // Level 0 and root succeed without reading the path, so the missing file does not matter.
  EXPECT_TRUE(HasPrivileges(0, 1000, "/nonexistent"));
  EXPECT_TRUE(HasPrivileges(1, 0, "/nonexistent"));
  EXPECT_TRUE(HasPrivileges(2, 1000, path));
  // Level 1 without root fails even though the file grants CAP_NET_RAW.
  EXPECT_FALSE(HasPrivileges(1, 1000, path));
  EXPECT_FALSE(HasPrivileges(3, 1000, path));
  // At level 2, a missing file means the capability is absent.
  EXPECT_FALSE(HasPrivileges(2, 1000, "/nonexistent"));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace zq::agents::sys

/*
 * Checks the container-name rules case by case. It covers HOSTNAME parsing from NUL-separated
 * environments, and Docker and LXC devices lines in cgroup text. It also covers the
 * environment-before-cgroup order against a fake /proc tree, and the fixed local host names.
 */
#include "agents/sys/ps/container_name.h"

#include <gtest/gtest.h>

#include "agents/sys/ps/proc_tree.h"

namespace zq::agents::sys::ps {
namespace {

// 64 lower-case hex digits; the first 12 give "HN=0123456789ab".
const std::string kId64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ContainerName, FromEnviron) {
  using namespace std::string_literals;
  struct Case {
    std::string environ;
    std::optional<std::string> want;
  } cases[] = {
      {"PATH=/bin\0HOSTNAME=0123456789AB\0"s, "HN=0123456789ab"},
      {"HOSTNAME= 0123456789ab \0"s, "HN=0123456789ab"},
      {"HOSTNAME=db1\0HOSTNAME=0123456789ab\0"s, std::nullopt},  // the first one decides
      {"HOSTNAME=0123456789a\0"s, std::nullopt},
      {"HOSTNAME=0123456789ag\0"s, std::nullopt},
      {"PATH=/bin\0"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContainerNameFromEnviron(c.environ), c.want) << c.environ;
  }
}

TEST(ContainerName, FromCgroup) {
  // A small set stands in for MakeLocalHostNames so that "myhost" and its upper-case form can be
  // tested on any machine.
  std::set<std::string> local = {"", "localhost", "myhost"};
  struct Case {
    std::string cgroup;
    std::optional<std::string> want;
  } cases[] = {
      {"4:devices:/docker/" + kId64 + "\n", "HN=0123456789ab"},
      {"12:cpu:/\n4:devices:/docker/" + kId64.substr(0, 60) + "ABCD\n", "HN=0123456789ab"},
      {"4:devices:/docker/" + kId64.substr(0, 63) + "\n", std::nullopt},
      {"4:devices:/docker/" + kId64, std::nullopt},          // no line feed after
      {"0:devices:/docker/" + kId64 + "\n", std::nullopt},   // number must be above 0
      {"x:devices:/docker/" + kId64 + "\n", std::nullopt},
      {":devices:/docker/" + kId64 + "\n", std::nullopt},    // at the very start
      {"5:devices:/lxc/db1/system.slice/mysqld.service\n", "LX=db1"},
      {"5:devices:/lxc/localhost/system.slice/mysqld.service\n", std::nullopt},
      {"5:devices:/lxc/MyHost/system.slice/mysqld.service\n", std::nullopt},
      {"5:devices:/lxc/db:1/system.slice/mysqld.service\n", std::nullopt},
      {"5:devices:/lxc/db1/user.slice/x\n", std::nullopt},
      {"5:devices:/lxc//system.slice/x\n", std::nullopt},
      // A Docker line that fails leaves the LXC line to decide.
      {"4:devices:/docker/abc\n5:devices:/lxc/db2/system.slice/x\n", "LX=db2"},
      {"0::/\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContainerNameFromCgroup(c.cgroup, local), c.want) << c.cgroup;
  }
}

TEST(ContainerName, EnvironBeforeCgroupAndUnreadableCgroup) {
  testing::ProcTree tree;
  testing::FakeProcess env;
  // The explicit length 13 keeps the trailing NUL, which a C-string constructor would drop; 22
  // below does the same.
  env.environ = std::string("HOSTNAME=db1\0", 13);
  env.cgroup = "4:devices:/docker/" + kId64 + "\n";
  tree.Add(10, env);
  testing::FakeProcess none;
  none.environ = std::string("HOSTNAME=0123456789ab\0", 22);
  none.has_cgroup = false;
  tree.Add(11, none);
  testing::FakeProcess nothing;
  nothing.has_cgroup = false;
  tree.Add(12, nothing);
  auto local = MakeLocalHostNames();
  // Process 10's environ names no container ("db1"), so its Docker cgroup line decides. Process 11
  // is named by its environ without any cgroup file. Process 12 has neither. Process 99 does not
  // exist.
  EXPECT_EQ(GetContainerName(tree.Fs(), 10, local), "HN=0123456789ab");
  EXPECT_EQ(GetContainerName(tree.Fs(), 11, local), "HN=0123456789ab");
  EXPECT_EQ(GetContainerName(tree.Fs(), 12, local), std::nullopt);
  EXPECT_EQ(GetContainerName(tree.Fs(), 99, local), std::nullopt);
}

// Only fixed entries are checked, since the machine's own host name differs from run to run.
TEST(ContainerName, LocalHostNamesHoldTheFixedSet) {
  auto names = MakeLocalHostNames();
  for (const char* n : {"", "localhost", "ip6-allrouters", "localhost6.localdomain6"}) {
    EXPECT_EQ(names.count(n), 1u) << n;
  }
}

}  // namespace
}  // namespace zq::agents::sys::ps

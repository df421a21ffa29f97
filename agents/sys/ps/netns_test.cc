/*
 * Exercises NetNamespaces against a fake /proc tree. It covers kernel version gating, enabling
 * from process 1's namespace, per-process bindings, and the exactly-one-match rule of
 * SetupNetNamespace. The fixture's namespace files cannot be joined, so every join attempted here
 * fails.
 */
#include "agents/sys/ps/netns.h"

#include <gtest/gtest.h>

#include "agents/sys/ps/proc_tree.h"

namespace zq::agents::sys::ps {
namespace {

using testing::FakeProcess;
using testing::kTcpHeader;
using testing::ProcTree;
using testing::TcpRow;

// A fake process with the given HOSTNAME and one TCP row for local_field and inode, plus an empty
// tcp6 table. Its fd 3 names that same socket inode.
FakeProcess MySQLIn(const std::string& hostname, const std::string& local_field,
                    const std::string& inode) {
  FakeProcess p;
  // The explicit NUL ends the environment entry as in a real environ file.
  p.environ = "HOSTNAME=" + hostname + std::string(1, '\0');
  p.tcp = std::string(kTcpHeader) + TcpRow(0, local_field, "0A", inode);
  p.tcp6 = kTcpHeader;
  p.fds = {{"3", "socket:[" + inode + "]"}};
  return p;
}

TEST(KernelSupportsNamespaces, Versions) {
  EXPECT_TRUE(KernelSupportsNamespaces("3.0.0"));
  EXPECT_TRUE(KernelSupportsNamespaces("6.1.0-18-amd64"));
  // A bare "3" parses as version 3 and passes.
  EXPECT_TRUE(KernelSupportsNamespaces("3"));
  EXPECT_FALSE(KernelSupportsNamespaces("2.6.32-754.el6.x86_64"));
  EXPECT_FALSE(KernelSupportsNamespaces(""));
  EXPECT_FALSE(KernelSupportsNamespaces("10000.1.1"));
}

TEST(NetNamespaces, SupportNeedsKernelAndInitNamespace) {
  // A release below 3.0.0 keeps support off even though process 1 is readable.
  ProcTree old_kernel("2.6.32");
  NetNamespaces a(old_kernel.Fs());
  a.EnableNamespaces();
  EXPECT_FALSE(a.Enabled());

  ProcTree tree;
  NetNamespaces b(tree.Fs());
  b.EnableNamespaces();
  EXPECT_TRUE(b.Enabled());
  EXPECT_EQ(b.DefaultNetNamespace(), b.GetNetNamespaceInode(1));
  // A process that does not exist gives inode 0.
  EXPECT_EQ(b.GetNetNamespaceInode(4242), 0u);
  EXPECT_EQ(b.GetOsRelease(), "6.1.0-18-amd64");
}

TEST(NetNamespaces, ProcessBindings) {
  ProcTree tree;
  // The upper-case HOSTNAME comes back lower case in the name.
  tree.Add(100, MySQLIn("0123456789AB", "0100007F:0CEA", "111"));
  FakeProcess host = MySQLIn("0123456789ab", "0100007F:0CEA", "222");
  host.same_ns_as = 1;  // the host's own network never matches
  tree.Add(101, host);
  tree.Add(102, MySQLIn("db1", "0100007F:0CEA", "333"));  // no container name
  NetNamespaces ns(tree.Fs());
  // Before EnableNamespaces, default_ns_ is 0, so every lookup gives nothing.
  EXPECT_FALSE(ns.GetProcessBindingsNS(100)) << "support is still off";
  ns.EnableNamespaces();
  EXPECT_EQ(String(ns.GetProcessBindingsNS(100)), "HN=0123456789ab@(127.0.0.1:3306)");
  EXPECT_FALSE(ns.GetProcessBindingsNS(101));
  EXPECT_FALSE(ns.GetProcessBindingsNS(102));
}

TEST(NetNamespaces, SetupMatchesExactlyOneProcess) {
  ProcTree tree;
  tree.Add(100, MySQLIn("0123456789ab", "0100007F:0CEA", "111"));
  // Processes 200 and 201 share the container name and address, so both match, listed in ascending
  // order.
  tree.Add(200, MySQLIn("0123456789ab", "0200007F:0CEA", "222"));
  tree.Add(201, MySQLIn("0123456789ab", "0200007F:0CEA", "223"));
  NetNamespaces ns(tree.Fs());
  ns.EnableNamespaces();

  auto one = ParseBindings("HN=0123456789ab@(127.0.0.1:3306)", false);
  EXPECT_EQ(ns.GetBindingsPIDs(*one), (std::vector<ns_pid>{100}));
  auto two = ParseBindings("HN=0123456789ab@(127.0.0.2:3306)", false);
  EXPECT_EQ(ns.GetBindingsPIDs(*two), (std::vector<ns_pid>{200, 201}));
  // Two matches are refused before any join is tried.
  EXPECT_FALSE(ns.SetupNetNamespace(two)) << "two matches";
  auto none = ParseBindings("HN=0123456789ab@(127.0.0.3:3306)", false);
  EXPECT_FALSE(ns.SetupNetNamespace(none));
  // The fixture's namespace file is not a real namespace: the join fails.
  EXPECT_FALSE(ns.SetupNetNamespace(one));
  // A failed join records no owner, so the calls without a namespace below still succeed.
  EXPECT_EQ(ns.JoinedNetNamespace(), 0u);

  EXPECT_TRUE(ns.SetupNetNamespace(std::nullopt));
  // Bindings without a namespace part need no join.
  EXPECT_TRUE(ns.SetupNetNamespace(ParseBindings("127.0.0.1:3306", false)));
  // Nothing joined: the capture-side scope is a no-op.
  ScopedNetNamespace scope = ns.SetDefaultNetNamespace();
  EXPECT_FALSE(scope.Joined());
}

}  // namespace
}  // namespace zq::agents::sys::ps

/*
 * Table tests for marker substitution, its slice form and lexical cleaning.
 */
#include "agents/common/reporting/path_part.h"

#include <gtest/gtest.h>

namespace zq::agents::reporting {
namespace {

TEST(ReplacePathPartTest, Cases) {
  // Paths without the marker come back untouched, even when unclean. With the marker, a rooted
  // result cannot climb past "/", so "{RUNDIR}/../../etc" with "/r" gives "/etc". A replacement of
  // "rel/.." cancels itself and leaves "s".
  struct Case {
    std::string path, marker, replacement, want;
  } cases[] = {
      {"{RUNDIR}/orvelle/zq-aggregator/zq-aggregator.sock", "{RUNDIR}", "/var/run/orvelle",
       "/var/run/orvelle/orvelle/zq-aggregator/zq-aggregator.sock"},
      {"127.0.0.1:8034", "{RUNDIR}", "/var/run/orvelle", "127.0.0.1:8034"},
      {"/a//b/./c/", "{RUNDIR}", "/x", "/a//b/./c/"},  // no marker: not cleaned
      {"/a//b/{RUNDIR}", "", "/x", "/a//b/{RUNDIR}"},  // empty marker
      {"{RUNDIR}", "{RUNDIR}", "/run/", "/run"},
      {"/base/{RUNDIR}/../sock", "{RUNDIR}", "run/dir", "/base/run/sock"},
      {"{RUNDIR}/x", "{RUNDIR}", "", "/x"},
      {"{RUNDIR}", "{RUNDIR}", "", ""},
      {"{RUNDIR}/a/{RUNDIR}", "{RUNDIR}", "/r", "/r/a/{RUNDIR}"},  // the first only
      {"{RUNDIR}/../../etc", "{RUNDIR}", "/r", "/etc"},
      {"{RUNDIR}/./s", "{RUNDIR}", "rel/..", "s"},
      {"{RUNDIR}/orvelle/zq-aggregator/aggregator.sock", "{RUNDIR}", "/var/run/orvelle/",
       "/var/run/orvelle/orvelle/zq-aggregator/aggregator.sock"},
      {"/a{RUNDIR}b/x.sock", "{RUNDIR}", "/r", "/a/r/b/x.sock"},  // the marker is a path element
      {"//tmp//y.sock", "{RUNDIR}", "/r", "//tmp//y.sock"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplacePathPart(c.path, c.marker, c.replacement), c.want) << c.path << " / " << c.replacement;
  }
}

TEST(ReplacePathPartTest, Slice) {
  // An empty list gives an empty list, and an address without the marker passes through unchanged.
  EXPECT_TRUE(ReplacePathPartSlice({}, kRunDirMarker, "/r").empty());
  EXPECT_EQ(ReplacePathPartSlice({"{RUNDIR}/s.sock", "127.0.0.1:8034"}, kRunDirMarker, "/var/run/o"),
            (std::vector<std::string>{"/var/run/o/s.sock", "127.0.0.1:8034"}));
}

TEST(CleanPathTest, Cases) {
  // Covers the empty path, the root alone, repeated slashes, and climbs above both a rooted and a
  // relative start.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."}, {"/", "/"}, {"//a///b//", "/a/b"}, {"a/./b/.", "a/b"}, {"/..", "/"},
      {"../a", "../a"}, {"a/../..", ".."}, {"a/b/../c", "a/c"}, {"./", "."},
      {"/a//b/./c/../d/", "/a/b/d"}, {"/../x", "/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zq::agents::reporting

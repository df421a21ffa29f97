/*
 * Tests Readlink on real links in a fresh temporary directory: targets of lengths near and well
 * past the first 128-byte buffer, the process's own /proc/self/exe link, and the error texts for a
 * plain file and a missing path. The fixture creates the directory before each test and removes it
 * with all its contents afterwards.
 */
#include "core/os/readlink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zq::core::os {
namespace {

namespace fs = std::filesystem;

class ReadlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/zq-readlink-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// Targets around the first buffer size and far beyond it.
TEST_F(ReadlinkTest, TargetsOfEveryLength) {
  // 127 fits the first 128-byte buffer. 128 fills it exactly, so a second read at 256 is needed,
  // as it is for 129. 4000 is read at 128, 256 and so on up to 4096.
  for (size_t len : {1u, 127u, 128u, 129u, 256u, 1000u, 4000u}) {
    std::string target(len, 'x');
    std::string link = dir_ + "/l" + std::to_string(len);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << len;
    auto got = Readlink(link);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, target) << len;
  }
}

TEST_F(ReadlinkTest, ProcSelfExe) {
  auto got = Readlink("/proc/self/exe");
  ASSERT_TRUE(got.ok()) << got.status();
  // The link names this very program: the same file as the link itself.
  struct stat named {}, self {};
  ASSERT_EQ(stat(got->c_str(), &named), 0) << *got;
  ASSERT_EQ(stat("/proc/self/exe", &self), 0);
  EXPECT_EQ(named.st_ino, self.st_ino) << *got;
  EXPECT_EQ(named.st_dev, self.st_dev) << *got;
  EXPECT_EQ(got->front(), '/') << *got;
}

TEST_F(ReadlinkTest, NotALinkOrMissing) {
  std::string file = dir_ + "/plain";
  std::ofstream(file) << "x";
  auto got = Readlink(file);
  ASSERT_FALSE(got.ok());
  // A plain file is not a link, so readlink fails with EINVAL, whose system text is "Invalid
  // argument".
  EXPECT_EQ(got.status().message(), "readlink " + file + ": Invalid argument");
  got = Readlink(dir_ + "/missing");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(std::string(got.status().message()), ::testing::StartsWith("readlink " + dir_ + "/missing: "));
}

}  // namespace
}  // namespace zq::core::os

/*
 * Tests CheckExePermissions on a small script in a temporary directory for each process. It covers
 * a table of modes under both settings, then a missing file, a directory, and, only when run as
 * root, a file owned by another uid, each checked against its exact message.
 */
#include "agents/zq-dump/client/exe_permissions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zq::agents::zq_dump::client {
namespace {

namespace fs = std::filesystem;

class ExePermissions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps concurrent test processes from sharing a directory.
    dir_ = fs::temp_directory_path() / ("zq-exe-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = (dir_ / "zq-dump").string();
    std::ofstream(file_) << "#!/bin/sh\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string file_;
};

TEST_F(ExePermissions, ModesNonStrictAndStrict) {
  struct Case {
    unsigned mode;
    bool strict;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {0750, false, nullptr},
      {0500, false, nullptr},
      {0754, false, nullptr},
      {0755, false, "are \"rwxr-xr-x\" and that's more permissive than \"rwxr-xr--\""},
      {0775, false, "are \"rwxrwxr-x\" and that's more permissive than \"rwxr-xr--\""},
      {0500, true, nullptr},
      {0700, true, "are \"rwx------\" and expected \"r-x------\""},
  };
  for (const Case& c : cases) {
    // The mode is printed as a decimal unsigned, so 0750 shows as 488.
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(file_.c_str(), c.mode), 0);
    absl::Status st = CheckExePermissions(file_, c.strict);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st;
    } else {
      // The whole message is compared, so any change to its wording breaks this test.
      EXPECT_EQ(std::string(st.message()), "File permissions for \"" + file_ + "\" " + c.error);
    }
  }
}

TEST_F(ExePermissions, MissingFileDirectoryAndForeignOwner) {
  // The stat failure text ends with the strerror text for ENOENT.
  absl::Status missing = CheckExePermissions(file_ + "x", false);
  EXPECT_EQ(std::string(missing.message()),
            "Could not stat() file \"" + file_ + "x\": No such file or directory");
  // The directory belongs to the test's own user, so the check fails at the regular-file test
  // rather than at the owner test.
  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
  EXPECT_EQ(std::string(CheckExePermissions(dir_.string(), false).message()),
            "File \"" + dir_.string() + "\" is not a regular file");
  // Only root may chown to another uid. Under root the effective uid is 0, hence "root or 0" in
  // the expected message.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(file_.c_str(), 0750), 0);
    ASSERT_EQ(::chown(file_.c_str(), 4321, 4321), 0);
    EXPECT_EQ(std::string(CheckExePermissions(file_, false).message()),
              "File \"" + file_ + "\" is owned by uid 4321, expected root or 0");
  }
}

TEST(PermissionText, Letters) {
  EXPECT_EQ(PermissionText(0755), "rwxr-xr-x");
  EXPECT_EQ(PermissionText(0), "---------");
  EXPECT_EQ(PermissionText(0777), "rwxrwxrwx");
}

}  // namespace
}  // namespace zq::agents::zq_dump::client

/*
 * Tests the lock file with real processes: flock locks belong to open file descriptions, so each
 * contender is a forked child that makes its own open. A holder child keeps its lock until the
 * parent closes a pipe, while further children try the same name and another one. Afterwards the
 * file's mode and continued existence are checked, and the lock is free again. Other cases cover a
 * planted symbolic link, a non-blocking descriptor and a directory that cannot be created.
 */
#include "agents/sys/locking/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace zq::agents::sys::locking {
namespace {

namespace fs = std::filesystem;

// Runs LockProcess in a child process (its own open file, so its own flock
// contender) and returns the child's exit status: 0 locked, 5 refused.
int TryLockInChild(const std::string& dir, const std::string& name) {
  pid_t pid = ::fork();
  // _exit ends the child without running the forked copy's exit handlers or test teardown.
  if (pid == 0) ::_exit(LockProcess(dir, name).ok() ? 0 : 5);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 when the child did not exit normally, for example when it was killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A root named by pid with two nested levels below it, so LockProcess must create parents;
    // TearDown removes the whole root.
    dir_ = (fs::temp_directory_path() / ("zq-lock-" + std::to_string(::getpid())) / "a/b").string();
  }
  void TearDown() override { fs::remove_all(fs::path(dir_).parent_path().parent_path()); }
  std::string dir_;
};

TEST_F(LockFile, SecondHolderIsRefusedUntilTheFirstEnds) {
  // The first holder is a child that keeps the lock until its pipe closes.
  int hold[2], ready[2];
  ASSERT_EQ(::pipe(hold), 0);
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    ::close(hold[1]);
    // The child reports the outcome over the ready pipe and then blocks on hold, keeping its
    // descriptor and so the lock.
    bool ok = LockProcess(dir_, "zq-mysql-query_42").ok();
    char c = ok ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  char c = 0;
  // Waiting for the report ensures the lock is held before any contender runs.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  // 5 means the child's LockProcess failed because the holder still has the lock.
  EXPECT_EQ(TryLockInChild(dir_, "zq-mysql-query_42"), 5);
  EXPECT_EQ(TryLockInChild(dir_, "zq-mysql-query_43"), 0) << "another host id is another file";

  ::close(hold[1]);
  ::waitpid(holder, nullptr, 0);
  std::string path = dir_ + "/zq-mysql-query_42";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << "the file is never removed";
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  // After the holder exits, its descriptor is closed and the lock is free, although the file
  // remains.
  EXPECT_EQ(TryLockInChild(dir_, "zq-mysql-query_42"), 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(LockFile, PlantedSymlinkIsNotFollowed) {
  fs::create_directories(dir_);
  std::string target = dir_ + "/elsewhere";
  fs::create_symlink(target, dir_ + "/zq-mysql-query_7");
  absl::Status st = LockProcess(dir_, "zq-mysql-query_7");
  EXPECT_FALSE(st.ok());
  // O_NOFOLLOW makes the open fail on the link, so no file appears at the link's target.
  EXPECT_FALSE(fs::exists(target)) << "the create went through the link";
}

TEST_F(LockFile, NonBlockingDescriptorIsMadeBlocking) {
  fs::create_directories(dir_);
  std::string path = dir_ + "/f";
  // O_NONBLOCK is set on purpose, so LockFileNoBlock has to clear it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK, 0400);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(LockFileNoBlock(fd).ok());
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);
}

TEST(LockFileDeath, DirectoryThatCannotBeCreatedIsFatal) {
  // mkdir under /proc fails, so /proc/zq-no-such is the directory named in the message.
  EXPECT_EXIT((void)LockProcess("/proc/zq-no-such/lock", "x"), ::testing::ExitedWithCode(1),
              "error creating locking directory \\(/proc/zq-no-such\\)");
}

}  // namespace
}  // namespace zq::agents::sys::locking

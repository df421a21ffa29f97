/*
 * Tests the rotating file writer in a fresh temporary directory per test. Its clock is fixed
 * through SetClockForTest to now_, which starts five seconds into the minute named by kTs. The
 * cases cover file creation mode and appending, the exact size limit, oversize lines, backup
 * naming and index continuation across restarts, and pruning by MaxBackups. They also cover
 * recreation after outside removal or moves, descriptor capture, Close, open failures and the
 * filter used when listing backups.
 */
#include "log/logfile/logfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace zq::log::logfile {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// 2024-03-05 14:07:00 UTC and the minute after it.
constexpr time_t kMinute = 1709647620;
constexpr const char* kTs = "20240305.1407";
constexpr const char* kNextTs = "20240305.1408";

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq-logfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<logFileWriter> Make(Options o) {
    auto w = logFileWriter::New(path_, o);
    EXPECT_TRUE(w.ok()) << w.status();
    (*w)->SetClockForTest([this] { return now_; });
    return std::move(*w);
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::set<std::string> Files() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  void Write(logFileWriter& w, const std::string& s) {
    auto n = w.Write(s);
    ASSERT_TRUE(n.ok()) << n.status();
    EXPECT_EQ(*n, s.size());
  }

  std::string dir_, path_;
  // Five seconds into the minute, so backups are named kTs until a test moves the clock.
  time_t now_ = kMinute + 5;
};

TEST_F(LogFileTest, OpenFailureIsTheError) {
  auto w = logFileWriter::New(dir_ + "/missing/agent.log", {});
  ASSERT_FALSE(w.ok());
  // The message starts with the operation and path, followed by the system's error text.
  EXPECT_THAT(std::string(w.status().message()),
              ::testing::StartsWith("open " + dir_ + "/missing/agent.log: "));
}

TEST_F(LogFileTest, CreatesWithMode0640AndAppends) {
  { std::ofstream(path_) << "old\n"; }
  // The old file gets another mode and is then removed, so the writer must create the file itself
  // with its own mode.
  chmod(path_.c_str(), 0600);
  fs::remove(path_);
  auto w = Make({});
  Write(*w, "a\n");
  Write(*w, "b\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // umask(0) returns the current mask, which is put straight back; the created mode is 0640 less
  // the masked bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  EXPECT_EQ(Read(path_), "a\nb\n");
}

TEST_F(LogFileTest, ExactFitIsNotRotatedOneMoreByteIs) {
  auto w = Make({.MaxSize = 10});
  Write(*w, "12345");
  Write(*w, "67890");  // size + n == MaxSize
  EXPECT_THAT(Files(), UnorderedElementsAre("agent.log"));
  // 10 + 1 > 10, so the full file is rotated into the backup for this minute.
  Write(*w, "x");
  EXPECT_THAT(Files(), UnorderedElementsAre("agent.log", std::string("agent.log.") + kTs));
  EXPECT_EQ(Read(path_ + "." + kTs), "1234567890");
  EXPECT_EQ(Read(path_), "x");
}

TEST_F(LogFileTest, OversizeLineGoesWholeIntoFreshFileAndNextWriteRotates) {
  auto w = Make({.MaxSize = 4});
  Write(*w, "ab");
  // 2 + 10 > 4 rotates "ab" out; the 10-byte line then goes whole into the new empty file, which
  // is now over the limit.
  Write(*w, "0123456789");
  EXPECT_EQ(Read(path_), "0123456789");
  EXPECT_EQ(Read(path_ + "." + kTs), "ab");
  // The file holds 10 bytes, so one more byte rotates it into index 1 of the same minute.
  Write(*w, "c");
  EXPECT_EQ(Read(path_), "c");
  EXPECT_EQ(Read(path_ + "." + kTs + ".1"), "0123456789");
}

TEST_F(LogFileTest, OversizeFirstLineInEmptyFileMakesNoEmptyBackup) {
  auto w = Make({.MaxSize = 4});
  // The file is empty, so no rotation happens even though 10 exceeds 4.
  Write(*w, "0123456789");
  EXPECT_THAT(Files(), UnorderedElementsAre("agent.log"));
  EXPECT_EQ(Read(path_), "0123456789");
}

TEST_F(LogFileTest, ThreeRotationsInOneMinuteWithTwoBackupsKept) {
  auto w = Make({.MaxSize = 2, .MaxBackups = 2});
  // a1 fills the empty file, and b2, c3 and d4 each rotate, making kTs, kTs.1 and kTs.2. At the
  // third rotation two backups already exist, so the oldest, kTs, is removed.
  for (const char* s : {"a1", "b2", "c3", "d4"}) Write(*w, s);
  std::string ts = std::string("agent.log.") + kTs;
  EXPECT_THAT(Files(), UnorderedElementsAre("agent.log", ts + ".1", ts + ".2"));
  EXPECT_EQ(Read(path_ + "." + kTs + ".1"), "b2");
  EXPECT_EQ(Read(path_ + "." + kTs + ".2"), "c3");
  EXPECT_EQ(Read(path_), "d4");
}

TEST_F(LogFileTest, UnlimitedBackupsAndNewMinuteStartsWithoutIndex) {
  auto w = Make({.MaxSize = 2});
  for (const char* s : {"a1", "b2", "c3"}) Write(*w, s);
  // One minute later, the next rotation starts kNextTs at index 0, so its name has no index.
  now_ = kMinute + 60;
  Write(*w, "d4");
  std::string ts = std::string("agent.log.") + kTs;
  EXPECT_THAT(Files(), UnorderedElementsAre("agent.log", ts, ts + ".1",
                                            std::string("agent.log.") + kNextTs));
}

TEST_F(LogFileTest, RestartInSameMinuteContinuesAfterHighestIndexOnDisk) {
  { std::ofstream(path_ + "." + kTs) << "x"; }
  { std::ofstream(path_ + "." + kTs + ".4") << "x"; }
  { std::ofstream(path_ + ".20230101.0000.9") << "x"; }
  auto w = Make({.MaxSize = 2});
  Write(*w, "a1");
  Write(*w, "b2");
  EXPECT_EQ(Read(path_ + "." + kTs + ".5"), "a1");
}

TEST_F(LogFileTest, MaxBackupsOneRemovesEveryOlderBackup) {
  { std::ofstream(path_ + ".20230101.0000") << "x"; }
  { std::ofstream(path_ + ".20230101.0000.3") << "x"; }
  // MaxBackups 1 keeps no older backup, so both existing ones are deleted before the new kTs
  // backup is made.
  auto w = Make({.MaxSize = 2, .MaxBackups = 1});
  Write(*w, "a1");
  Write(*w, "b2");
  EXPECT_THAT(Files(), UnorderedElementsAre("agent.log", std::string("agent.log.") + kTs));
}

TEST_F(LogFileTest, MaxSizeZeroNeverRotates) {
  // MaxSize 0 disables rotation, so MaxBackups has no effect and 100 writes of 10 bytes stay in
  // one file.
  auto w = Make({.MaxSize = 0, .MaxBackups = 1});
  for (int i = 0; i < 100; ++i) Write(*w, "0123456789");
  EXPECT_THAT(Files(), UnorderedElementsAre("agent.log"));
  EXPECT_EQ(fs::file_size(path_), 1000u);
}

TEST_F(LogFileTest, RemovedOrMovedFileIsRecreated) {
  auto w = Make({});
  Write(*w, "one\n");
  // Removal makes the stat in Check fail, so the next write recreates the file.
  fs::remove(path_);
  Write(*w, "two\n");
  EXPECT_EQ(Read(path_), "two\n");
  // After the move the path is gone again; the moved file keeps only what was written before the
  // move.
  fs::rename(path_, path_ + ".moved");
  Write(*w, "three\n");
  EXPECT_EQ(Read(path_), "three\n");
  EXPECT_EQ(Read(path_ + ".moved"), "two\n");
}

// A captured descriptor is moved onto every new file, so what the process
// (or a child) writes there keeps landing in the current log.
TEST_F(LogFileTest, CapturedDescriptorsFollowTheCurrentFile) {
  for (int fd : {1, 2}) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    // The original descriptor is saved so it can be put back after the writer has captured it.
    int saved = dup(fd);
    ASSERT_GE(saved, 0);
    {
      auto w = Make({.CaptureStderr = fd == 2, .CaptureStdout = fd == 1});
      // e1 lands in the first file, which is removed before the write below reopens the path and
      // moves the descriptor onto the new file.
      ASSERT_EQ(write(fd, "e1\n", 3), 3);
      fs::remove(path_);
      Write(*w, "line\n");
      ASSERT_EQ(write(fd, "e2\n", 3), 3);
    }
    // Puts the original descriptor back before the next one is tested.
    dup2(saved, fd);
    close(saved);
    EXPECT_EQ(Read(path_), "line\ne2\n") << "descriptor " << fd;
  }
}

TEST_F(LogFileTest, CloseTwiceIsInvalidArgumentAndWriteReopens) {
  auto w = Make({});
  EXPECT_TRUE(w->Close().ok());
  absl::Status s = w->Close();
  EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(s.message(), "invalid argument");
  // Write reopens the path through Check after the close.
  Write(*w, "again");
  EXPECT_EQ(Read(path_), "again");
}

TEST_F(LogFileTest, WriteFailsWhenTheFileCannotBeReopened) {
  auto w = Make({});
  fs::remove(path_);
  // Opening a directory for writing fails, so Check's error is returned and nothing is written.
  fs::create_directory(path_);  // the path is now a directory
  auto n = w->Write("lost");
  EXPECT_FALSE(n.ok());
}

TEST_F(LogFileTest, ListingFiltersAndSortsNewestFirst) {
  // The rejected names cover a short date, an empty or non-digit index, two indexes, a letter in
  // the date, a five-digit time, an index too large for an int, another base name and the log
  // itself.
  for (const char* name : {
           "agent.log.20240305.1407", "agent.log.20240305.1407.2", "agent.log.20240305.1407.10",
           "agent.log.20240306.0000", "agent.log.20240305.1406.1",
           // not backups
           "agent.log.2024030.14071", "agent.log.20240305.1407.", "agent.log.20240305.1407.x",
           "agent.log.20240305.1407.1.1", "agent.log.2024a305.1407", "agent.log.20240305.14071",
           "agent.log.20240305.1407.99999999999", "other.log.20240305.1407", "agent.log"}) {
    std::ofstream(dir_ + "/" + name) << "x";
  }
  std::vector<std::string> got;
  for (const backupInfo& b : ListBackups(path_)) got.push_back(BackupName(path_, b).substr(dir_.size() + 1));
  EXPECT_THAT(got, ElementsAre("agent.log.20240306.0000", "agent.log.20240305.1407.10",
                               "agent.log.20240305.1407.2", "agent.log.20240305.1407",
                               "agent.log.20240305.1406.1"));
  // A missing directory gives an empty list.
  EXPECT_TRUE(ListBackups(dir_ + "/nowhere/agent.log").empty());
}

}  // namespace
}  // namespace zq::log::logfile

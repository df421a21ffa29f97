/*
 * Checks QueryLog against its contract, with each test in its own temporary directory. Records
 * must read back unchanged through Python's csv reader, and appending must keep earlier rows.
 * Symbolic links, fifos and missing directories must be refused. A size-limited file must count
 * failures without stopping the writer, and TimeText must match the expected layout.
 */
#include "agents/dbagent/query_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace zq::agents::dbagent {
namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the X's with a unique suffix and creates the directory; the destructor removes
// it with its contents.
struct TmpDir {
  TmpDir() {
    char tmpl[] = "/tmp/zq-querylog-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TmpDir() { fs::remove_all(path); }
  std::string path;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The rows as Python's csv module reads them. The system's interpreter
// when there is one (as the build's own choice): a version manager's shim
// first on PATH costs a second or more per start.
nlohmann::json PythonRows(const std::string& path) {
  const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  // -S skips loading site modules, and newline="" lets the csv module handle line breaks inside
  // quoted fields.
  std::string cmd = python + " -S -c 'import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\")))))' " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  return nlohmann::json::parse(out);
}

TEST(QueryLogTest, RecordsRoundTripThroughPythonsCsvReader) {
  TmpDir dir;
  std::string path = dir.path + "/queries.csv";
  auto log = QueryLog::Open(path, 16);  // small buffer: records cross buffer flushes
  ASSERT_TRUE(log.ok()) << log.status();
  std::vector<std::vector<std::string>> rows = {
      {"2026-12-16 00:13:34.5 +0000 UTC", "1234567890123456789", "select ?", "select 1"},
      {"t", "2", "insert into t values (?, ?)", "insert into t values (1, 'a,b')"},
      {"t", "3", "select ?", "select 'say \"hi\"'"},
      {"t", "4", "select ? from t", "select\n  a\r\n from t"},
      {"t", "5", "", " leading blank"},
      {"t", "6", "\"", ",,,"},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE((*log)->Write({r[0], r[1], r[2], r[3]}));
  }
  ASSERT_TRUE((*log)->Flush());
  EXPECT_EQ(PythonRows(path), nlohmann::json(rows));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // umask(umask(0)) reads the current mask and restores it, so under a 022 mask the expected mode
  // is still 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~umask(umask(0)));
}

TEST(QueryLogTest, AppendsToAnExistingFile) {
  TmpDir dir;
  std::string path = dir.path + "/queries.csv";
  std::ofstream(path) << "old,row\n";
  {
    // Size 0 means the 4096-byte default, so the row stays buffered until the writer is destroyed
    // at the end of the block.
    auto log = QueryLog::Open(path, 0);
    ASSERT_TRUE(log.ok());
    (*log)->Write({"new", "row"});
  }  // closing flushes
  EXPECT_EQ(Slurp(path), "old,row\nnew,row\n");
}

TEST(QueryLogTest, RefusesAPlantedSymlinkOrNonRegularFile) {
  TmpDir dir;
  std::string target = dir.path + "/victim";
  std::ofstream(target) << "precious\n";
  std::string path = dir.path + "/queries.csv";
  fs::create_symlink(target, path);
  EXPECT_FALSE(QueryLog::Open(path, 0).ok());
  // O_NOFOLLOW makes the open fail at the link, so the target keeps its content.
  EXPECT_EQ(Slurp(target), "precious\n");
  std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a fifo write-only and non-blocking fails when no reader has it open.
  EXPECT_FALSE(QueryLog::Open(fifo, 0).ok());
  EXPECT_FALSE(QueryLog::Open(dir.path + "/missing/dir.csv", 0).ok());
}

TEST(QueryLogTest, WriteFailureIsCountedAndTheWriterGoesOn) {
  TmpDir dir;
  std::string path = dir.path + "/queries.csv";
  auto log = QueryLog::Open(path, 0);
  ASSERT_TRUE(log.ok());
  // A file-size limit of 10 bytes stands for a full disk: writes beyond it
  // fail with EFBIG instead of raising SIGXFSZ.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string big(100, 'x');
  (*log)->Write({"t", "1", big, big});
  // The first write may place 10 bytes before the next one fails with EFBIG; the second Flush then
  // fails at once, giving a count of 2.
  EXPECT_FALSE((*log)->Flush());
  (*log)->Write({"t", "2", big, big});
  EXPECT_FALSE((*log)->Flush());
  EXPECT_EQ((*log)->WriteFailures(), 2u);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_TRUE((*log)->Write({"t", "3", "d", "q"}));
  EXPECT_TRUE((*log)->Flush());
  // find rather than equality: bytes from the first failed flush may come before this row.
  EXPECT_NE(Slurp(path).find("t,3,d,q\n"), std::string::npos);
}

TEST(QueryLogTest, TimeTextIsTheDefaultTimeForm) {
  setenv("TZ", "UTC", 1);
  tzset();
  using std::chrono::nanoseconds;
  // 1,700,000,000.12 seconds after the epoch is 22:13:20.12 UTC, with the fraction's trailing
  // zeros dropped.
  proto::query::Time t{nanoseconds(1'700'000'000'120'000'000)};
  EXPECT_EQ(TimeText(t), "2023-11-14 22:13:20.12 +0000 UTC");
  EXPECT_EQ(TimeText(proto::query::Time{nanoseconds(1'700'000'000'000'000'000)}), "2023-11-14 22:13:20 +0000 UTC");
  setenv("TZ", "America/New_York", 1);
  tzset();
  // New York keeps standard time in November, so the offset is -0500; a single nanosecond keeps
  // all nine fraction digits.
  EXPECT_EQ(TimeText(proto::query::Time{nanoseconds(1'700'000'000'000'000'001)}),
            "2023-11-14 17:13:20.000000001 -0500 EST");
}

}  // namespace
}  // namespace zq::agents::dbagent

// Many threads logging into one rotating file: every line arrives whole,
// once, in one of the files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace zq::log {
namespace {

namespace fs = std::filesystem;

TEST(LogConcurrencyTest, LinesNeverInterleaveAcrossRotation) {
  char tmpl[] = "/tmp/zq-logconc-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // A 4096-byte limit is small against 1800 lines of well over 60 bytes each, so the file rotates
  // many times while the threads write.
  ASSERT_TRUE(UseLogfile(dir + "/agent.log", {.MaxSize = 4096}).ok());
  constexpr int kThreads = 6, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Printf("thread {} line {} {}", t, i, std::string(40, 'x'));
    });
  }
  for (auto& th : threads) th.join();

  std::map<std::string, int> seen;
  // Reads every file in the directory, rotated ones included, since a line may have landed in any
  // of them.
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      // The key starts at "thread ", so the date and tag prefix, which differ from line to line,
      // play no part in matching.
      auto at = line.find("thread ");
      ASSERT_NE(at, std::string::npos) << line;
      // A line that ends with all 40 x's was neither cut off nor merged with another.
      ASSERT_TRUE(line.ends_with(std::string(40, 'x'))) << line;
      ++seen[line.substr(at)];
    }
  }
  // 1800 distinct keys, each seen once, means no line was lost or written twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [line, n] : seen) EXPECT_EQ(n, 1) << line;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zq::log

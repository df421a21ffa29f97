#include "agents/sys/supervisor.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "log/log.h"
#include "log/process_logger.h"

namespace zq::agents::sys {
namespace {

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The variable is read at every call (a child started by the supervisor
// may be told later); only the first answer of the process is logged.
TEST(IsSupervisorChild, ReadsTheVariableAtEveryCallAndLogsTheFirstAnswerOnly) {
  const std::string path = ::testing::TempDir() + "supervisor_test." + std::to_string(::getpid()) + ".log";
  ASSERT_TRUE(log::UseLogfile(path).ok());
  log::SetLevel(log::kDebug);

  struct Case {
    const char* value;  // nullptr: unset
    bool child;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"1", true}, {"0", true}, {"no", true}, {nullptr, false}};
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("__ZQ_SUPERVISOR", c.value, 1);
    } else {
      ::unsetenv("__ZQ_SUPERVISOR");
    }
    EXPECT_EQ(IsSupervisorChild(), c.child) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("__ZQ_SUPERVISOR");

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(CountOf(text.str(), "IsSupervisorChild false"), 1u) << text.str();
  EXPECT_EQ(CountOf(text.str(), "IsSupervisorChild true"), 0u) << text.str();
  std::remove(path.c_str());
  // Later tests of the program read what is logged on stderr.
  log::ReplaceLogger(std::make_unique<log::processLogger>(std::make_unique<log::StderrSink>(), log::Marks{}));
  log::SetLevel(log::kInfo);
}

}  // namespace
}  // namespace zq::agents::sys

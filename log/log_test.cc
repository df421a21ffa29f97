/*
 * Tests the process logging calls against a capture sink that keeps each finished line in memory.
 * The fixture installs a fresh writer before each test, with the date and source marks off, so
 * expected lines compare exactly, and it resets the level to INFO afterwards. The tests cover
 * level names and clamping, and which calls write at which process level. They also cover the pid
 * part that appears only at INFO or above, fmt formatting and value joining, the source mark at
 * level SOURCE, raw and unchanged lines, lazy argument formatting and the exit status of the Fatal
 * calls.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/process_logger.h"
#include "process/fault.h"

namespace zq::log {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Counts how often it is formatted.
int g_formatted = 0;
// Empty type whose only use is to go through the formatter below, so a test can tell whether a
// disabled call formatted its arguments.
struct Counted {};

}  // namespace
}  // namespace zq::log

template <>
struct fmt::formatter<zq::log::Counted> : fmt::formatter<std::string_view> {
  // Bumps the global count on each call before writing the fixed text "counted", so g_formatted
  // equals the number of times a Counted argument was really formatted.
  auto format(const zq::log::Counted&, fmt::format_context& ctx) const {
    ++zq::log::g_formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace zq::log {
namespace {

// Shared between the sink that the writer owns and the fixture, which keeps its own pointer so it
// can read the lines after the sink has gone into the writer.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
};

class CaptureSink : public Sink {
 public:
  explicit CaptureSink(std::shared_ptr<Captured> c) : c_(std::move(c)) {}
  void WriteLine(std::string_view line) override {
    // The mutex pairs with the read in Lines(), so a copy is never taken while a line is being
    // appended.
    std::lock_guard<std::mutex> lock(c_->mu);
    c_->lines.emplace_back(line);
  }

 private:
  std::shared_ptr<Captured> c_;
};

// Each test gets a fresh writer that keeps its lines, date and time off so
// lines compare exactly.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captured_ = std::make_shared<Captured>();
    // Every test installs a new writer; replaced writers stay alive in the process, but their
    // lines never reach this capture.
    ReplaceLogger(std::make_unique<processLogger>(std::make_unique<CaptureSink>(captured_),
                                                  Marks{.dateTime = false, .source = false}));
    SetLevel(kInfo);
  }
  void TearDown() override { SetLevel(kInfo); }

  // Returns a copy taken under the lock, not a reference to the shared vector.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(captured_->mu);
    return captured_->lines;
  }
  // The pid part as it appears in a line when the process level is INFO or above.
  std::string Pid() { return "pid[" + std::to_string(getpid()) + "] "; }

  std::shared_ptr<Captured> captured_;
};

TEST_F(LogTest, LevelNames) {
  // Indexed by level number 0 to 7; numbers outside that range make String throw process::Fault.
  const char* names[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  for (int l = 0; l <= 7; ++l) EXPECT_EQ(String(l), names[l]);
  EXPECT_THROW(String(-1), process::Fault);
  EXPECT_THROW(String(8), process::Fault);
}

TEST_F(LogTest, SetLevelClampsAndStoresSourceAsDebug) {
  // Negative levels clamp to 0 (DISABLED), and anything from 7 up is stored as 6 (DEBUG) with the
  // source mark turned on. The mark turns off again once a level below 7 is set, as the last case,
  // 4 after 99, shows.
  struct Case {
    int set;
    int stored;
    bool source;
  } cases[] = {{-5, 0, false}, {0, 0, false}, {3, 3, false}, {6, 6, false},
               {7, 6, true},   {99, 6, true}, {4, 4, false}};
  for (const Case& c : cases) {
    SetLevel(c.set);
    EXPECT_EQ(Level(), c.stored) << c.set;
    EXPECT_EQ(CurrentLogger().marks().source, c.source) << c.set;
  }
}

// Which calls write at which process level.
TEST_F(LogTest, ThresholdTable) {
  // Each row gives, for one process level, whether Debugf, Printf, Warnf and Writef at VERBOSE
  // write. At level 4, for example, Printf and Warnf write, so two lines are expected.
  struct Case {
    int level;
    bool debug, info, warn, write5;
  } cases[] = {
      {0, false, false, false, false}, {1, false, false, false, false},
      {3, false, false, true, false},  {4, false, true, true, false},
      {5, false, true, true, true},    {6, true, true, true, true},
      {7, true, true, true, true},
  };
  for (const Case& c : cases) {
    // SetUp runs again so each row counts only its own lines in a fresh capture.
    SetUp();
    SetLevel(c.level);
    Debugf("d");
    Printf("i");
    Warnf("w");
    Writef(kVerbose, "v");
    // The bools add as 0 or 1, giving the number of expected lines.
    size_t want = c.debug + c.info + c.warn + c.write5;
    EXPECT_EQ(Lines().size(), want) << "level " << c.level;
    EXPECT_EQ(Enabled(kDebug), c.debug);
    EXPECT_EQ(Enabled(kInfo), c.info);
    EXPECT_EQ(Enabled(kWarn), c.warn);
  }
}

TEST_F(LogTest, PidPartDependsOnProcessLevelNotLineLevel) {
  // At WARN the line gets no pid part and the INFO call is dropped. At INFO the same WARN call
  // carries the pid, so the pid follows the process level only.
  SetLevel(kWarn);
  Warnf("capture stopped");
  Printf("not shown");
  SetLevel(kInfo);
  Warnf("capture stopped");
  EXPECT_THAT(Lines(), ElementsAre("[WARN] capture stopped\n", "[WARN] " + Pid() + "capture stopped\n"));
}

TEST_F(LogTest, FormatsWithFmtSyntax) {
  // {:>3} right-aligns 7 in three columns, hence the two spaces before it.
  Printf("{} of {:>3} {}", 1, 7, std::string("x"));
  Writef(kError, "e={}", 2.5);
  EXPECT_THAT(Lines(), ElementsAre("[INFO] " + Pid() + "1 of   7 x\n", "[ERROR] " + Pid() + "e=2.5\n"));
}

TEST_F(LogTest, RuntimeFormatStrings) {
  std::string format = "runtime {}";
  // fmt::runtime is needed for a format held in a variable, since literal format strings are
  // checked at compile time.
  Printf(fmt::runtime(format), 5);
  EXPECT_THAT(Lines(), ElementsAre("[INFO] " + Pid() + "runtime 5\n"));
}

TEST_F(LogTest, NewlineAddedOnlyWhenMissing) {
  Printf("a\n");
  Printf("b");
  // An empty text still becomes a line holding just the tag, pid and newline.
  Printf("");
  EXPECT_THAT(Lines(), ElementsAre("[INFO] " + Pid() + "a\n", "[INFO] " + Pid() + "b\n",
                                   "[INFO] " + Pid() + "\n"));
}

TEST_F(LogTest, ValueJoining) {
  SetLevel(kDebug);
  const char* cstr = "c";
  std::string s = "s";
  // The ln calls put a space between every two values. Warn puts one only between two values that
  // are both not strings, so "a",1,2,"b",3,s,true gives "a1 2b3strue". With no values, both forms
  // write just the tag and pid.
  Println("a", 1, 2, s);
  Warn("a", 1, 2, "b", 3, s, true);
  Warn(1, 2);
  Debugln(cstr, std::string_view("v"), 3.5);
  Warnln();
  Writeln(kError, "x", 1);
  Writeln(kError);
  EXPECT_THAT(Lines(), ElementsAre("[INFO] " + Pid() + "a 1 2 s\n",
                                   "[WARN] " + Pid() + "a1 2b3strue\n",
                                   "[WARN] " + Pid() + "1 2\n",
                                   "[DEBUG] " + Pid() + "c v 3.5\n",
                                   "[WARN] " + Pid() + "\n",
                                   "[ERROR] " + Pid() + "x 1\n",
                                   "[ERROR] " + Pid() + "\n"));
}

TEST_F(LogTest, WritefOutsideNamedLevelsNeverWrites) {
  // Writef and Writeln with level SOURCE, any larger level or a negative one write nothing, even
  // when the process level is SOURCE.
  SetLevel(kSource);
  Writef(kSource, "never");
  Writef(8, "never");
  Writef(1000, "never");
  Writef(-1, "never");
  Writeln(kSource, "never");
  Writeln(8, "never");
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(LogTest, SourceLevelAddsCallerLocation) {
  SetLevel(kSource);
  // The call sits on the next line, so its expected location is __LINE__ + 1; only the file's base
  // name is printed.
  const int line = __LINE__ + 1;
  Debugf("here {}", 1);
  const int line2 = __LINE__ + 1;
  Println("there");
  // Dropping to DEBUG turns the source mark off, so the last line carries no location.
  SetLevel(kDebug);
  Debugf("plain");
  EXPECT_THAT(Lines(), ElementsAre("log_test.cc:" + std::to_string(line) + ": [DEBUG] " + Pid() + "here 1\n",
                                   "log_test.cc:" + std::to_string(line2) + ": [INFO] " + Pid() + "there\n",
                                   "[DEBUG] " + Pid() + "plain\n"));
}

TEST_F(LogTest, RawLinesHaveNoTagAndIgnoreLevel) {
  // WriteRaw writes even at DISABLED and adds neither tag nor pid, only the newline.
  SetLevel(kDisabled);
  WriteRaw("sent 3 metrics");
  EXPECT_THAT(Lines(), ElementsAre("sent 3 metrics\n"));
}

TEST_F(LogTest, ArgumentsOfDisabledCallsAreNotFormatted) {
  // At WARN the INFO and DEBUG calls must return before formatting Counted, so the count stays 0;
  // the two WARN calls then format it once each.
  Counted c;
  SetLevel(kWarn);
  Printf("{}", c);
  Println(c);
  Debugf("{}", c);
  EXPECT_EQ(g_formatted, 0);
  Warnf("{}", c);
  Warnln(c);
  EXPECT_EQ(g_formatted, 2);
  EXPECT_THAT(Lines(), ElementsAre("[WARN] counted\n", "[WARN] counted\n"));
}

// Uses default Marks, so the date and time mark is on; as a plain test, it must restore the level
// to INFO itself.
TEST(LogDateTest, DateAndTimePrefix) {
  auto captured = std::make_shared<Captured>();
  ReplaceLogger(std::make_unique<processLogger>(std::make_unique<CaptureSink>(captured), Marks{}));
  SetLevel(kWarn);
  Warnf("capture stopped");
  SetLevel(kInfo);
  ASSERT_EQ(captured->lines.size(), 1u);
  // Only the shape of the prefix is checked, since the clock value cannot be known in advance.
  EXPECT_THAT(captured->lines[0],
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[WARN\\] capture stopped\n"));
}

// Another program's lines (the capture helper's standard error) go out as
// they are, even with the date mark on and the level off.
TEST(LogDateTest, UnchangedLinesGetNoMarks) {
  auto captured = std::make_shared<Captured>();
  ReplaceLogger(std::make_unique<processLogger>(std::make_unique<CaptureSink>(captured), Marks{}));
  SetLevel(kDisabled);
  WriteUnchanged("tcpdump: listening on any\n");
  // Only the missing newline is added.
  WriteUnchanged("no newline");
  SetLevel(kInfo);
  EXPECT_THAT(captured->lines, ElementsAre("tcpdump: listening on any\n", "no newline\n"));
}

// Fatal* end the process with status 1, also at level DISABLED where the
// line itself is not written.
TEST(LogDeathTest, FatalExitsWithStatusOne) {
  // Forked, not run again from the start for each case: the test process has
  // no other threads here, and a fresh start of the program costs far more
  // than the case.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Each case sends output to standard error so that EXPECT_EXIT can match the dying child's
  // stderr against the pattern.
  auto toStderr = [] {
    ReplaceLogger(std::make_unique<processLogger>(std::make_unique<StderrSink>(), Marks{}));
  };
  // At INFO the fatal line carries the pid; at FATAL and at WARN it has no pid part.
  EXPECT_EXIT((toStderr(), SetLevel(kInfo), Fatalf("bad {}", 42)), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] bad 42");
  EXPECT_EXIT((toStderr(), SetLevel(kFatal), Fatal("x", 1)), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] x1");
  // At DISABLED stderr must be entirely empty, which the pattern ^$ requires.
  EXPECT_EXIT((toStderr(), SetLevel(kDisabled), Fatalf("quiet")), ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT((toStderr(), SetLevel(kDisabled), Fatalln("quiet")), ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT((toStderr(), SetLevel(kDisabled), Fatal("quiet")), ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT((toStderr(), SetLevel(kWarn), Fatalln("a", 2)), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] a 2\n");
  // Fatalln on a default-constructed Logger also ends the process with status 1.
  EXPECT_EXIT((toStderr(), Logger{}.Fatalln("via logger")), ::testing::ExitedWithCode(1),
              "via logger");
}

}  // namespace
}  // namespace zq::log

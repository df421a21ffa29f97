// Help and help-json outputs against golden files (config/testdata). Set
// ZQ_UPDATE_GOLDEN=1 to rewrite them after a deliberate change.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/string_choose.h"
#include "config/string_slice.h"

namespace zq::config {
namespace {

// A missing file reads as empty, so an absent golden file shows up as a mismatch rather than an
// exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// With ZQ_UPDATE_GOLDEN set, the temporary stream writes and closes the file before it is read
// back, so the comparison then passes against the new contents.
void ExpectGolden(const std::string& name, const std::string& got) {
  // ZQ_SOURCE_DIR must expand to a string literal, since it is joined to the next literal at
  // compile time; the path points into the source tree, not the working directory.
  const std::string path = ZQ_SOURCE_DIR "/config/testdata/" + name;
  if (std::getenv("ZQ_UPDATE_GOLDEN")) std::ofstream(path) << got;
  EXPECT_EQ(got, ReadFile(path)) << "golden file " << path;
}

// Every layout case of the help text: a default too long for its column,
// a name of 28 characters and more, a sensitive value, hidden options, and
// texts that need escaping.
struct Fixture {
  Config cfg;
  std::string token = "TOKEN-4f1c9e";
  std::string quoted = "say \"hi\"\tnow";
  int64_t maxConn = 8000;
  double rate = 1e6;
  std::chrono::nanoseconds warn = std::chrono::hours(1);
  StringSlice prefixes{"temp_", "tmp_", "i_tmp_"};
  // The default comes first and counts among the names, making four in all.
  StringChoose quotes = NewStringChoose("auto-false", {"false", "auto-true", "true"});
  bool secretFlag = false;
  std::string longDefault = "{RUNDIR}/orvelle/zq-aggregator/aggregator.sock,127.0.0.1:8034";
  int64_t longName = 1;

  Fixture() {
    cfg.Name = "zq-mysql-query";
    cfg.Version = "1.9.124";
    cfg.Synopsis = "a passive MySQL query monitor";
    cfg.ConfigFile = "/etc/orvelle/zq-mysql-query.conf,/etc/orvelle/global.conf";
    cfg.EnvPrefix = "ZQ";
    cfg.BuildVersion = "# Built 2026-12-15 at 0123456789abcdef0123456789abcdef01234567";
    cfg.Init();
    cfg.Hide({"help-secret-flag"});
    cfg.Add(&maxConn, "max-conn", "Track at most this many connections");
    cfg.Add(&rate, "max-avg-digest-rate", "Maximum number of digests to send on average");
    cfg.Add(&warn, "rtime-warn", "If response time is higher than rtime-warn, log extra debug");
    cfg.Add(&prefixes, "digest-pfx-collapse", "List of comma separated prefixes <&>");
    cfg.Add(&quotes, "ansi-quotes", "Use sql_mode = ANSI_QUOTES");
    cfg.Add(&secretFlag, "help-secret-flag", "Print all configuration options");
    cfg.Add(&longDefault, "aggr-uri", "The URI of the Orvelle zq-aggregator agent");
    cfg.Add(&longName, "a-name-of-exactly-28-chars-x", "Long name");
    cfg.Add(&quoted, "quoted", "A default that needs escaping");
    std::string* tokenVar = &token;
    cfg.Add(tokenVar, "api-token", "The token to use for API communications");
    // The token's value must not appear in any output; the golden test checks each output for it.
    cfg.MarkSensitive({"api-token"});
  }

  std::string Run(void (*f)(Config&)) {
    std::ostringstream out;
    // A fresh stream for each run keeps one case's output out of the next.
    cfg.SetOutput(&out);
    f(cfg);
    return out.str();
  }
};

TEST(ConfigHelp, GoldenOutputs) {
  Fixture f;
  // Parsing first moves max-conn away from its default of 8000 before the outputs are taken.
  ASSERT_TRUE(f.cfg.Parse({"-max-conn=12"}).ok());
  struct Case {
    const char* golden;
    void (*run)(Config&);
  } cases[] = {
      {"help.txt", [](Config& c) { c.Usage(false); }},
      {"help-all.txt", [](Config& c) { c.Usage(true); }},
      {"help.json", [](Config& c) { c.UsageJSON(false, false); }},
      {"help-all-indent.json", [](Config& c) { c.UsageJSON(true, true); }},
  };
  for (const auto& c : cases) {
    const std::string got = f.Run(c.run);
    ExpectGolden(c.golden, got);
    EXPECT_EQ(got.find("TOKEN-4f1c9e"), std::string::npos) << c.golden;
  }
}

// Without a Synopsis, the JSON must leave out that key altogether. The first 40 characters pin the
// key order name, version, buildVersion with no spaces, and buildVersion appears although it was
// never set.
TEST(ConfigHelp, NoSynopsisLeftOutOfJSON) {
  Config cfg;
  cfg.Name = std::string("x");
  cfg.Version = std::string("1");
  cfg.Init();
  std::ostringstream out;
  cfg.SetOutput(&out);
  cfg.UsageJSON(false, false);
  EXPECT_EQ(out.str().find("synopsis"), std::string::npos);
  EXPECT_EQ(out.str().substr(0, 40), R"({"name":"x","version":"1","buildVersion")");
}

}  // namespace
}  // namespace zq::config

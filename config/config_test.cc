// The option set: the command line, the layering of every source and its
// precedence, configuration files, the parameter store's paging and prefix
// rules, registration faults, sensitive options and the print-and-exit
// options.
#include "config/config.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>

#include "config/kinds.h"
#include "config/string_choose.h"
#include "config/string_slice.h"
#include "log/testing/captured_log.h"
#include "process/fault.h"
#include "xnet/quote.h"

namespace zq::config {
namespace {

namespace fs = std::filesystem;

// Makes a fresh directory under /tmp for each case and deletes it, with everything written into
// it, when the object goes out of scope, so no file from one case is seen by another.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable array
    // rather than a pointer to a string literal.
    char tmpl[] = "/tmp/zq-config-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // remove_all deletes recursively, which also takes out the fifo and JSON files that the cases
  // create inside the directory.
  ~TempDir() { fs::remove_all(path_); }
  // Returns the full path of the written file. The unnamed ofstream is flushed and closed at the
  // end of its full expression, so the file is complete before the path is returned.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A store serving fixed pages per path; records the calls it got.
class FakeStore : public ParameterStore {
 public:
  // The token that each stored page carries is the next token Config receives. A page whose token
  // is "" ends the listing for that path.
  std::map<std::string, std::vector<ParameterPage>> pages;  // path -> pages in order
  std::map<std::string, absl::Status> failures;
  std::vector<std::pair<std::string, std::string>> calls;

  absl::StatusOr<ParameterPage> GetParametersByPath(const std::string& path, const std::string& token) override {
    calls.emplace_back(path, token);
    if (auto f = failures.find(path); f != failures.end()) return f->second;
    auto it = pages.find(path);
    if (it == pages.end()) return ParameterPage{};
    // For example, a token of "1" selects the second page. An index past the end, like an unknown
    // path, gives an empty page and no error.
    size_t idx = token.empty() ? 0 : static_cast<size_t>(std::stoul(token));
    if (idx >= it->second.size()) return ParameterPage{};
    return it->second[idx];
  }
};

// The options a test registers, with the agent's defaults.
struct Options {
  // Add takes each variable's current value as the default text, so these are the values that
  // tests expect when no source sets the option. For instance, the precedence table expects 4 when
  // nothing gives log-level.
  int64_t logLevel = 4;
  int64_t maxConn = 8000;
  bool dryRun = false;
  std::string apiToken;
  std::string binding;
  double sampleInterval = 360;
  std::chrono::nanoseconds rtimeWarn = std::chrono::hours(1);
  StringSlice tagDenylist{"uuid"};
  StringChoose captureMode = NewStringChoose("sync", {"async", "auto"});
  uint64_t secretNumber = 0;
  // Options with a rule beyond their kind.
  int64_t maxSlots = 10;  // 1 to 100
  double rate = 1;        // finite, at least 0
};

// Builds a Config with a fixed name, version and "ZQ" environment prefix. It reads only the given
// environment rather than the process's, uses a FakeStore that the test can still fill through
// store, and registers the same options for every case.
struct Harness {
  Config cfg;
  Options o;
  FakeStore* store = nullptr;

  explicit Harness(std::vector<std::string> env = {}) {
    cfg.Name = "zq-test";
    cfg.Version = "1.2.3";
    cfg.EnvPrefix = "ZQ";
    cfg.BuildVersion = "# Built today at 0123";
    cfg.SetEnvironment(std::move(env));
    // The factory has to be copyable but the store is move-only, so the store sits in a shared
    // holder. The raw pointer stays usable because ownership only moves into Config when Parse
    // first calls the factory. A second call would hand over a null pointer.
    auto s = std::make_unique<FakeStore>();
    store = s.get();
    auto holder = std::make_shared<std::unique_ptr<FakeStore>>(std::move(s));
    cfg.SetParameterStoreFactory([holder]() -> absl::StatusOr<std::unique_ptr<ParameterStore>> {
      return std::unique_ptr<ParameterStore>(std::move(*holder));
    });
    // Init must come before the Adds. It registers the built-ins that the tests pass, such as
    // config-file, config-file-strict and parameter-store-prefix, and a second registration of
    // those names would throw.
    cfg.Init();
    cfg.Add(&o.logLevel, "log-level", "Logging level");
    cfg.Add(&o.maxConn, "max-conn", "Track at most this many connections");
    cfg.Add(&o.dryRun, "dry-run", "If enabled, writes to the API are muted");
    cfg.Add(&o.apiToken, "api-token", "The token to use for API communications");
    // MarkSensitive names an option that is already registered, so it comes after the matching
    // Add.
    cfg.MarkSensitive({"api-token"});
    cfg.Add(&o.binding, "binding", "bind strings");
    cfg.Add(&o.sampleInterval, "sample-interval", "seconds");
    cfg.Add(&o.rtimeWarn, "rtime-warn", "slow");
    cfg.Add(&o.tagDenylist, "tag-denylist", "tags");
    cfg.Add(&o.captureMode, "capture-mode", "mode");
    cfg.Add(&o.secretNumber, "secret-number", "a sensitive number");
    cfg.MarkSensitive({"secret-number"});
    // The default of 10 lies inside 1 to 100, so Add accepts it. A default outside the range would
    // throw, as ConfigRules.DefaultBreakingItsRuleIsAProgrammingFault shows.
    cfg.Add(&o.maxSlots, "max-slots", "slots", InRange<int64_t>(1, 100));
    cfg.Add(&o.rate, "rate", "per second", AtLeast(0.0));
  }
};

// Each row gives the arguments, the max-conn and dry-run values that should follow, and the exact
// error message. Rows with an error but an expected max-conn of 0 or INT64_MAX show that a failed
// command-line read can leave the variable written, unlike the lenient sources.
TEST(ConfigCommandLine, Forms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int64_t maxConn;
    bool dryRun;
    const char* error;
  } cases[] = {
      {"value_as_next_argument", {"-max-conn", "10"}, 10, false, ""},
      {"equals", {"-max-conn=10"}, 10, false, ""},
      {"two_dashes", {"--max-conn=10"}, 10, false, ""},
      {"two_dashes_next_argument", {"--max-conn", "10"}, 10, false, ""},
      {"flag_alone", {"-dry-run"}, 8000, true, ""},
      {"flag_false_needs_equals", {"-dry-run=false", "-max-conn=1"}, 1, false, ""},
      // A word among the options would drop those after it: refused.
      {"flag_then_word_is_refused", {"-dry-run", "false", "-max-conn=1"}, 8000, true,
       "unexpected argument \"false\": only options are taken"},
      {"repeated_takes_last", {"-max-conn=1", "-max-conn=2"}, 2, false, ""},
      {"double_dash_then_more_is_refused", {"--", "-max-conn=5"}, 8000, false,
       "unexpected argument \"-max-conn=5\": only options are taken"},
      {"final_double_dash", {"-max-conn=5", "--"}, 5, false, ""},
      {"single_dash_is_refused", {"-", "-max-conn=5"}, 8000, false, "unexpected argument \"-\": only options are taken"},
      {"word_is_refused", {"extra", "-max-conn=5"}, 8000, false, "unexpected argument \"extra\": only options are taken"},
      {"word_after_the_options", {"-max-conn=5", "extra"}, 5, false,
       "unexpected argument \"extra\": only options are taken"},
      {"missing_argument", {"-max-conn"}, 8000, false, "flag needs an argument: -max-conn"},
      {"undefined", {"-no-such-option=1"}, 8000, false, "flag provided but not defined: -no-such-option"},
      {"three_dashes", {"---max-conn=1"}, 8000, false, "bad flag syntax: ---max-conn=1"},
      {"no_name", {"-=1"}, 8000, false, "bad flag syntax: -=1"},
      {"bad_number", {"-max-conn=abc"}, 0, false, "invalid value \"abc\" for flag -max-conn: parse error"},
      {"number_out_of_range",
       {"-max-conn", "99999999999999999999"},
       INT64_MAX,
       false,
       "invalid value \"99999999999999999999\" for flag -max-conn: value out of range"},
      {"rule_broken", {"-max-slots=0"}, 8000, false,
       "invalid value \"0\" for flag -max-slots: value out of range: it must be from 1 to 100"},
      {"rule_broken_next_argument", {"-max-slots", "101"}, 8000, false,
       "invalid value \"101\" for flag -max-slots: value out of range: it must be from 1 to 100"},
      {"rule_kept", {"-max-slots=100", "-rate=0"}, 8000, false, ""},
      {"bad_flag", {"-dry-run=maybe"}, 8000, false, "invalid boolean value \"maybe\" for -dry-run: parse error"},
      {"quoted_value_escaped", {"-max-conn=a\"b"}, 0, false, "invalid value \"a\\\"b\" for flag -max-conn: parse error"},
      {"version_with_undefined_is_the_error", {"-version", "-nope"}, 8000, false,
       "flag provided but not defined: -nope"},
  };
  // A new Harness per row keeps values and recorded sources from carrying over between rows.
  for (const auto& c : cases) {
    Harness h;
    auto err = h.cfg.Parse(c.args);
    // An ok absl::Status has an empty message, so "" in the table means Parse succeeded.
    EXPECT_EQ(std::string(err.message()), c.error) << c.name;
    EXPECT_EQ(h.o.maxConn, c.maxConn) << c.name;
    EXPECT_EQ(h.o.dryRun, c.dryRun) << c.name;
  }
}

// The environment offers binding, but the command line sets it first. It sets binding to the empty
// text, which still marks the option set, so the environment value is not applied.
TEST(ConfigCommandLine, SourcesOfArgsAndEmptyTexts) {
  Harness h({"ZQ_BINDING=from-env"});
  // Parse with an explicit list records the label "args", not "cmdline".
  ASSERT_TRUE(h.cfg.Parse({"-max-conn=5", "-binding="}).ok());
  EXPECT_EQ(h.cfg.SourceOf("max-conn"), "args");
  // Set to the empty text: set (the environment may not override it) but
  // without a recorded source.
  EXPECT_TRUE(h.cfg.IsSet("binding"));
  EXPECT_EQ(h.o.binding, "");
  EXPECT_EQ(h.cfg.SourceOf("binding"), "");
}

// The rejected text holds a recognisable token, so the test can prove that the error quotes only
// "<sensitive>" and that the token appears nowhere in it.
TEST(ConfigCommandLine, SensitiveValuesNeverInErrors) {
  const std::string token = "TOKEN-4f1c9e";
  Harness h;
  auto err = h.cfg.Parse({"-secret-number=" + token});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "invalid value \"<sensitive>\" for flag -secret-number: parse error");
  EXPECT_EQ(std::string(err.message()).find(token), std::string::npos);
}

// One option given by several sources: the highest-precedence one wins.
TEST(ConfigLayering, PrecedenceTable) {
  struct Case {
    const char* name;
    std::optional<std::string> cmdline, env, file1, file2, store1, store2, api;
    int64_t value;
    const char* source;
    bool set;
  } cases[] = {
      {"default", {}, {}, {}, {}, {}, {}, {}, 4, "", false},
      {"api", {}, {}, {}, {}, {}, {}, "6", 6, "api", true},
      {"store_over_api", {}, {}, {}, {}, {}, "5", "6", 5, "awsps", true},
      {"first_prefix_wins", {}, {}, {}, {}, "3", "5", "6", 3, "awsps", true},
      {"file_over_store", {}, {}, {}, "2", "3", "5", "6", 2, "cfgfile", true},
      {"first_file_wins", {}, {}, "1", "2", "3", {}, {}, 1, "cfgfile", true},
      {"env_over_file", {}, "0", "1", "2", {}, {}, {}, 0, "environ", true},
      {"cmdline_over_env", "7", "0", "1", {}, "3", {}, "6", 7, "args", true},
      {"invalid_env_falls_to_file", {}, "abc", "1", {}, {}, {}, {}, 1, "cfgfile", true},
      {"invalid_env_falls_to_store", {}, "abc", {}, {}, "3", {}, {}, 3, "awsps", true},
      {"invalid_env_keeps_default_unset", {}, "abc", {}, {}, {}, {}, {}, 4, "", false},
      {"invalid_store_falls_to_api", {}, {}, {}, {}, "x", {}, "6", 6, "api", true},
      {"invalid_api_keeps_default", {}, {}, {}, {}, {}, {}, "x", 4, "", false},
      {"invalid_api_keeps_store_value", {}, {}, {}, {}, "5", {}, "x", 5, "awsps", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> env;
    // Normalize maps ZQ_LOG_LEVEL to the option name log-level.
    if (c.env) env.push_back("ZQ_LOG_LEVEL=" + *c.env);
    Harness h(env);
    // A file that does not carry the value is written as "{}", so both listed files always exist
    // and only their content differs. The value is written as a JSON string so it reads as an
    // integer.
    auto fileWith = [&](const char* n, const std::optional<std::string>& v) {
      return dir.Write(n, v ? "{\"log-level\": \"" + *v + "\"}" : "{}");
    };
    // ConfigFile takes a comma-separated list, and an earlier file wins over a later one.
    h.cfg.ConfigFile = fileWith("a.json", c.file1) + "," + fileWith("b.json", c.file2);
    // The first prefix has no trailing slash. The fake pages are keyed by "/p1/", so this row also
    // relies on Config adding the slash before it queries the store.
    h.cfg.ParameterStorePrefix = "/p1,/p2/";
    // Each page holds its parameter pairs and a next token. An empty token makes it the only page.
    if (c.store1) h.store->pages["/p1/"] = {{{{"/p1/log-level", *c.store1}}, ""}};
    if (c.store2) h.store->pages["/p2/"] = {{{{"/p2/log-level", *c.store2}}, ""}};
    std::vector<std::string> args;
    if (c.cmdline) args.push_back("-log-level=" + *c.cmdline);
    ASSERT_TRUE(h.cfg.Parse(args).ok()) << c.name;
    // SetMultipleWithSource runs after Parse, like the web API. The unknown name rides along to
    // show that it is dropped without affecting log-level.
    if (c.api) h.cfg.SetMultipleWithSource("api", {{"log-level", *c.api}, {"no-such-option", "1"}});
    EXPECT_EQ(h.o.logLevel, c.value) << c.name;
    EXPECT_EQ(h.cfg.SourceOf("log-level"), c.source) << c.name;
    EXPECT_EQ(h.cfg.IsSet("log-level"), c.set) << c.name;
  }
}

// A text a source may not give is ignored: every kind keeps the value it
// had, stays unset, and the warning names the source, option and text.
TEST(ConfigLayering, RejectedTextsKeepTheValue) {
  struct Case {
    const char* option;
    const char* text;
    std::function<std::string(const Options&)> value;  // text of the variable
    const char* before;
  } cases[] = {
      {"max-conn", "abc", [](const Options& o) { return std::to_string(o.maxConn); }, "8000"},
      {"max-conn", "99999999999999999999", [](const Options& o) { return std::to_string(o.maxConn); }, "8000"},
      {"dry-run", "maybe", [](const Options& o) { return std::string(o.dryRun ? "true" : "false"); }, "true"},
      {"sample-interval", "often", [](const Options& o) { return FormatFloat(o.sampleInterval); }, "360"},
      {"rtime-warn", "7 parsecs", [](const Options& o) { return FormatDuration(o.rtimeWarn); }, "1h0m0s"},
      {"tag-denylist", ",,", [](const Options& o) { return o.tagDenylist.String(); }, "uuid"},
      {"capture-mode", "fast", [](const Options& o) { return o.captureMode.String(); }, "sync"},
      // Values that read but break the option's rule count as invalid too.
      {"max-slots", "-1", [](const Options& o) { return std::to_string(o.maxSlots); }, "10"},
      {"max-slots", "101", [](const Options& o) { return std::to_string(o.maxSlots); }, "10"},
      {"rate", "-0.5", [](const Options& o) { return FormatFloat(o.rate); }, "1"},
      {"rate", "inf", [](const Options& o) { return FormatFloat(o.rate); }, "1"},
      {"rate", "nan", [](const Options& o) { return FormatFloat(o.rate); }, "1"},
  };
  for (const char* source : {"environ", "awsps", "api"}) {
    for (const auto& c : cases) {
      const std::string what = std::string(source) + " " + c.option + "=" + c.text;
      std::string envName = std::string("ZQ_") + c.option;
      // Builds the environment key that Normalize accepts, for example "max-conn" becomes
      // "ZQ_MAX_CONN".
      for (char& ch : envName) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(ch));
      log::testing::CapturedLog log;
      Harness h(std::string(source) == "environ" ? std::vector<std::string>{envName + "=" + c.text}
                                                 : std::vector<std::string>{});
      // Set after Add, so the default text stays "false". A rejected "maybe" that still wrote
      // false would then show up as a change.
      h.o.dryRun = true;  // a rejected flag text would leave false
      std::vector<std::string> args;
      if (std::string(source) == "awsps") {
        // The prefix is given on the command line without its slash, and the page is stored under
        // "/p/", the path that Config asks for.
        h.store->pages["/p/"] = {{{{std::string("/p/") + c.option, std::string(c.text)}}, ""}};
        args.push_back("-parameter-store-prefix=/p");
      }
      ASSERT_TRUE(h.cfg.Parse(args).ok()) << what;
      if (std::string(source) == "api") h.cfg.SetMultipleWithSource("api", {{c.option, c.text}});
      EXPECT_EQ(c.value(h.o), c.before) << what;
      EXPECT_FALSE(h.cfg.IsSet(c.option)) << what;
      // Quote escapes the text the way the warning does. The check stops at ": " because the
      // reason that follows differs by kind and rule.
      EXPECT_EQ(log.Count("ignoring invalid value " + xnet::Quote(c.text) + " for option " + c.option + " from " +
                          source + ": "),
                1u)
          << what << "\n"
          << log.Text();
    }
  }
}

// A value breaking its rule from the environment leaves the option to the
// sources below it; in a file it ends Parse, naming the file and option.
TEST(ConfigLayering, RuleBrokenBySource) {
  TempDir dir;
  {
    log::testing::CapturedLog log;
    Harness h({"ZQ_MAX_SLOTS=0"});
    h.cfg.ConfigFile = dir.Write("ok.json", "{\"max-slots\": \"20\"}");
    ASSERT_TRUE(h.cfg.Parse({}).ok());
    EXPECT_EQ(h.o.maxSlots, 20);
    EXPECT_EQ(h.cfg.SourceOf("max-slots"), "cfgfile");
    EXPECT_EQ(log.Count("ignoring invalid value \"0\" for option max-slots from environ: value out of range: it "
                        "must be from 1 to 100; it keeps \"10\""),
              1u)
        << log.Text();
  }
  {
    const std::string path = dir.Write("bad.json", "{\"max-slots\": 500}");
    Harness h;
    EXPECT_EQ(h.cfg.Parse({"-config-file=" + path}).message(),
              path + ": invalid value \"500\" for option max-slots: value out of range: it must be from 1 to 100");
    EXPECT_EQ(h.o.maxSlots, 10);
  }
}

// Calls each rule directly. A kept value gives nullopt, and a broken one gives the text that
// Config appends after the reason.
TEST(ConfigRules, Texts) {
  struct Case {
    std::optional<std::string> got, want;
  } cases[] = {
      {InRange<int64_t>(1, 100)(0), "it must be from 1 to 100"},
      {InRange<int64_t>(1, 100)(1), std::nullopt},
      {InRange<int64_t>(-1, 7)(8), "it must be from -1 to 7"},
      {AtLeast<int64_t>(0)(-1), "it must be at least 0"},
      {AtLeast<uint64_t>(1)(0), "it must be at least 1"},
      {AtLeast(0.0)(-0.5), "it must be at least 0"},
      {AtLeast(0.0)(HUGE_VAL), "it must be a finite number of at least 0"},
      {AtLeast(0.0)(0.0), std::nullopt},
      {InRange(0.0, 1.0)(NAN), "it must be a number from 0 to 1"},
      {AtLeast(std::chrono::nanoseconds(0))(std::chrono::seconds(-1)), "it must be at least 0s"},
      {OneOf<int64_t>({0, 1, 2})(7), "it must be 0, 1 or 2"},
      {OneOf<int64_t>({0, 1})(-1), "it must be 0 or 1"},
      {OneOf<int64_t>({0, 1, 2})(2), std::nullopt},
      {NotNaN()(NAN), "it must be a number"},
      {NotNaN()(-HUGE_VAL), std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "row " << i;
}

// The default of 0 breaks InRange(1, 2), so Add throws through BadDefault before anything is
// registered.
TEST(ConfigRules, DefaultBreakingItsRuleIsAProgrammingFault) {
  Config cfg;
  cfg.Init();
  int64_t zero = 0;
  EXPECT_THROW(cfg.Add(&zero, "n", "n", InRange<int64_t>(1, 2)), process::Fault);
}

// The value 42 is set after Add, and the rejected environment text must leave it there. The log
// must carry only "<sensitive>" and never the token.
TEST(ConfigLayering, RejectedSensitiveTextIsNotLogged) {
  log::testing::CapturedLog log;
  Harness h({"ZQ_SECRET_NUMBER=TOKEN-4f1c9e"});
  h.o.secretNumber = 42;
  ASSERT_TRUE(h.cfg.Parse({}).ok());
  EXPECT_EQ(h.o.secretNumber, 42u);
  EXPECT_EQ(log.Count("ignoring invalid value \"<sensitive>\" for option secret-number from environ: parse error"),
            1u)
      << log.Text();
  EXPECT_EQ(log.Text().find("TOKEN-4f1c9e"), std::string::npos) << log.Text();
}

// The Normalize inputs trace like this. "ZQ_max_CONN=1=2" splits at its first '=' into max-conn
// "1=2". "zq_DRY_RUN" fails the case-sensitive prefix, "ZQLOG" lacks the underscore, "ZQ_NOEQUALS"
// has no value and "OTHER_X" has another prefix. Both tag-denylist keys map to one name, and the
// later "b" wins.
TEST(ConfigLayering, EnvironmentNaming) {
  Harness h;
  auto m = h.cfg.Normalize({"ZQ_LOG_LEVEL=5", "ZQ_max_CONN=1=2", "zq_DRY_RUN=1", "ZQLOG=3", "ZQ_NOEQUALS",
                            "OTHER_X=1", "ZQ_TAG_DENYLIST=a", "ZQ_tag_denylist=b"});
  std::map<std::string, std::string> want = {{"log-level", "5"}, {"max-conn", "1=2"}, {"tag-denylist", "b"}};
  EXPECT_EQ(m, want);

  // An environment key that names no registered option is skipped, and a valid key next to it
  // still applies.
  Harness unknown({"ZQ_NO_SUCH_OPTION=1", "ZQ_LOG_LEVEL=6"});
  ASSERT_TRUE(unknown.cfg.Parse({}).ok());
  EXPECT_EQ(unknown.o.logLevel, 6);
  EXPECT_EQ(unknown.cfg.SourceOf("log-level"), "environ");

  Harness badPrefix;
  // Set after construction. Parse refuses the prefix because it contains '='.
  badPrefix.cfg.EnvPrefix = "Z=Q";
  EXPECT_EQ(badPrefix.cfg.Parse({}).message(), "invalid character in environment prefix: '='");
}

// Each row writes a file, names it on the command line or through the default list, and checks the
// error and the resulting max-conn. A JSON number such as 1000000 reaches the option as float text
// ("1e+06"), which the integer reader refuses, while 12 stays "12". A missing file is an error
// only when it is named and strict is on.
TEST(ConfigFiles, Reading) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: the file does not exist
    bool onCommandLine;
    bool strict;
    const char* error;  // substring; "" when Parse succeeds
    int64_t maxConn;
  } cases[] = {
      {"string_number", "{\"max-conn\": \"1000000\"}", true, true, "", 1000000},
      {"json_number_becomes_float_text", "{\"max-conn\": 1000000}", true, true,
       "invalid value \"1e+06\" for option max-conn: parse error", 8000},
      {"small_json_number", "{\"max-conn\": 12}", true, true, "", 12},
      {"unknown_member_ignored", "{\"no-such-option\": 1, \"max-conn\": \"3\"}", true, true, "", 3},
      {"empty_file", "", true, true, "unexpected end of JSON input", 8000},
      {"not_an_object", "[1]", true, true, "cannot unmarshal array", 8000},
      {"broken_json", "{\"max-conn\": ", true, true, "unexpected end of JSON input", 8000},
      {"missing_named_on_command_line", nullptr, true, true, "no such file or directory", 8000},
      {"missing_not_strict", nullptr, true, false, "", 8000},
      {"missing_default_list", nullptr, false, true, "", 8000},
      {"choice_not_allowed", "{\"capture-mode\": \"fast\"}", true, true,
       "invalid value \"fast\" for option capture-mode: value not allowed", 8000},
      {"empty_list", "{\"tag-denylist\": \"\"}", true, true, "invalid value \"\" for option tag-denylist: empty list",
       8000},
      {"number_beyond_double", "{\"max-conn\": 1e400}", true, true, "invalid JSON: a number is out of range", 8000},
      {"negative_number_beyond_double", "{\"sample-interval\": -1e999}", true, true,
       "invalid JSON: a number is out of range", 8000},
      {"nested_too_deeply", nullptr, true, true, "nested more than 64 levels deep", 8000},
      {"largest_accepted", nullptr, true, true, "", 5},
      {"larger_than_the_cap", nullptr, true, true, "larger than 1048576 bytes", 8000},
      {"larger_than_the_cap_default_list", nullptr, false, true, "larger than 1048576 bytes", 8000},
  };
  // Texts too long to write out in the table.
  auto generated = [](const std::string& name) -> std::optional<std::string> {
    // There are 65 nested arrays, one more than kMaxConfigFileDepth.
    if (name == "nested_too_deeply") return "{\"binding\": " + std::string(65, '[') + std::string(65, ']') + "}";
    const std::string body = "{\"max-conn\": \"5\"}";
    // The leading spaces pad the file to exactly kMaxConfigFileSize bytes, and JSON allows
    // whitespace before the object. The next row writes one byte more, 1048577.
    if (name == "largest_accepted") return std::string(kMaxConfigFileSize - body.size(), ' ') + body;
    if (name.rfind("larger_than_the_cap", 0) == 0) return std::string(kMaxConfigFileSize + 1 - body.size(), ' ') + body;
    return std::nullopt;
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto text = c.text ? std::optional<std::string>(c.text) : generated(c.name);
    // A row with no text gets a path that is never created.
    const std::string path = text ? dir.Write("f.json", *text) : dir.path() + "/missing.json";
    Harness h;
    std::vector<std::string> args;
    if (c.onCommandLine) {
      args.push_back("-config-file=" + path);
    } else {
      // The second entry never exists, so this default list also checks that a missing default
      // file is skipped without an error.
      h.cfg.ConfigFile = path + "," + dir.path() + "/also-missing.json";
    }
    // Strict mode is on by default, so only the lenient rows pass the flag.
    if (!c.strict) args.push_back("-config-file-strict=false");
    auto err = h.cfg.Parse(args);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err;
    } else {
      EXPECT_NE(std::string(err.message()).find(c.error), std::string::npos) << c.name << ": " << err;
      // Every error names the file: the agent may read several.
      EXPECT_NE(std::string(err.message()).find(path), std::string::npos) << c.name << ": " << err;
    }
    EXPECT_EQ(h.o.maxConn, c.maxConn) << c.name;
  }
}

// What is not a regular file is refused before it is read, and never
// waited for: a fifo with no writer would hold start-up for good.
TEST(ConfigFiles, OnlyRegularFilesAndNeverBlocking) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    bool named;  // config-file given by a source (else the default list)
    std::vector<std::string> env;
    std::string error;  // "" when the file is skipped silently
  } cases[] = {
      {"fifo_on_command_line", fifo, true, {}, "open " + fifo + ": not a regular file"},
      {"fifo_through_the_environment", fifo, false, {"ZQ_CONFIG_FILE=" + fifo}, "not a regular file"},
      {"fifo_in_the_default_list", fifo, false, {}, ""},
      {"character_device", "/dev/null", true, {}, "open /dev/null: not a regular file"},
      {"directory", dir.path(), true, {}, "is a directory"},
  };
  for (const auto& c : cases) {
    // std::launch::async forces a real thread, which wait_for needs in order to time out.
    // Capturing c by reference holds only because the future is waited on before the row ends.
    auto parsed = std::async(std::launch::async, [&c] {
      Harness h(c.env);
      std::vector<std::string> args;
      if (c.named) {
        args.push_back("-config-file=" + c.path);
      } else if (c.env.empty()) {
        h.cfg.ConfigFile = c.path;
      }
      return h.cfg.Parse(args);
    });
    if (parsed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A writer that comes and goes lets the blocked open return and the
      // read end, so the test can end; then fail.
      const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) close(w);
      // The future's destructor would block on the thread anyway. Waiting here ends the thread
      // before the failure is recorded and the next row starts.
      parsed.wait();
      ADD_FAILURE() << c.name << ": Parse blocked";
      continue;
    }
    const auto err = parsed.get();
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err;
    } else {
      EXPECT_NE(std::string(err.message()).find(c.error), std::string::npos) << c.name << ": " << err;
    }
  }
}

// One file covers every JSON form: true, a float, a duration string, an array that becomes the
// comma-joined list "a,b", and null, which leaves binding unset.
TEST(ConfigFiles, KindsAndArrays) {
  TempDir dir;
  const auto path = dir.Write("f.json", R"({"dry-run": true, "sample-interval": 2.5, "rtime-warn": "90s",
      "tag-denylist": ["a", "b"], "binding": null, "capture-mode": "auto"})");
  Harness h;
  ASSERT_TRUE(h.cfg.Parse({"-config-file", path}).ok());
  EXPECT_TRUE(h.o.dryRun);
  EXPECT_EQ(h.o.sampleInterval, 2.5);
  EXPECT_EQ(h.o.rtimeWarn, std::chrono::seconds(90));
  EXPECT_EQ(h.o.tagDenylist.String(), "a,b");
  EXPECT_TRUE(h.o.captureMode.Is("auto"));
  EXPECT_FALSE(h.cfg.IsSet("binding"));  // null is no value
  EXPECT_EQ(h.cfg.SourceOf("dry-run"), "cfgfile");
}

// The file has two adjacent strings, so JSON decoding fails just after the secret. The error must
// not echo the file's content.
TEST(ConfigFiles, DecodeErrorsDoNotQuoteTheFile) {
  TempDir dir;
  const auto path = dir.Write("f.json", "{\"api-token\": \"TOKEN-4f1c9e\" \"x\"}");
  Harness h;
  auto err = h.cfg.Parse({"-config-file=" + path});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(std::string(err.message()).find("TOKEN-4f1c9e"), std::string::npos) << err;
}

// Paging for "/a/" is traced as follows. The first call uses "" and gets token "1". The page for
// "1" returns "1" again, so Config stops instead of looping, as the recorded calls show. "/a/"
// alone leaves no name. "/b/log-level" is ignored because the earlier prefix already set it, while
// "/b/dry-run" applies.
TEST(ConfigParameterStore, PrefixesAndPaging) {
  Harness h;
  // Two pages under /a/, the second one repeating its token; /b/ repeats
  // an option /a/ already gave.
  h.store->pages["/a/"] = {{{{"/a/log-level", "5"}, {"/a/", "too-short"}}, "1"},
                           {{{"/a/max-conn", "9"}, {"/elsewhere/binding", std::nullopt}}, "1"}};
  h.store->pages["/b/"] = {{{{"/b/log-level", "6"}, {"/b/dry-run", "true"}}, ""}};
  ASSERT_TRUE(h.cfg.Parse({"-parameter-store-prefix=/a,/b/"}).ok());
  EXPECT_EQ(h.o.logLevel, 5);
  EXPECT_EQ(h.o.maxConn, 9);
  EXPECT_TRUE(h.o.dryRun);
  // A name outside the prefix is taken whole ("/elsewhere/binding" is no
  // option), absent values are "".
  EXPECT_FALSE(h.cfg.IsSet("binding"));
  std::vector<std::pair<std::string, std::string>> want = {{"/a/", ""}, {"/a/", "1"}, {"/b/", ""}};
  EXPECT_EQ(h.store->calls, want);
  EXPECT_EQ(h.cfg.SourceOf("max-conn"), "awsps");
}

// Three cases are covered: a store error, a factory error, and a factory that returns no client.
// Each ends Parse, and the first two pass through with their messages unchanged.
TEST(ConfigParameterStore, Failures) {
  Harness h;
  h.store->failures["/a/"] = absl::UnavailableError("AccessDeniedException: nope");
  EXPECT_EQ(h.cfg.Parse({"-parameter-store-prefix=/a"}).message(), "AccessDeniedException: nope");

  Harness noClient;
  noClient.cfg.SetParameterStoreFactory(
      []() -> absl::StatusOr<std::unique_ptr<ParameterStore>> { return absl::NotFoundError("no region"); });
  EXPECT_EQ(noClient.cfg.Parse({"-parameter-store-prefix=/a"}).message(), "no region");

  Harness nullClient;
  nullClient.cfg.SetParameterStoreFactory(
      []() -> absl::StatusOr<std::unique_ptr<ParameterStore>> { return std::unique_ptr<ParameterStore>(); });
  EXPECT_EQ(nullClient.cfg.Parse({"-parameter-store-prefix=/a"}).message(), "failed to create ssm client");
}

// Checks three registration faults: a type with no value holder, a name added twice, and a name
// taken by a built-in. A second Init after that must not register the built-ins again.
TEST(ConfigRegistration, Faults) {
  Config cfg;
  cfg.Init();
  struct Opaque {
  } opaque;
  try {
    cfg.Add(&opaque, "opaque", "x");
    FAIL() << "no fault";
  } catch (const process::Fault& f) {
    EXPECT_STREQ(f.what(), "variable type not supported for option opaque");
  }
  int64_t n = 0;
  cfg.Add(&n, "n", "x");
  EXPECT_THROW(cfg.Add(&n, "n", "x"), process::Fault);
  EXPECT_THROW(cfg.Add(&n, "help", "x"), process::Fault);
  // Init twice keeps the built-ins registered once.
  cfg.Init();
  EXPECT_TRUE(cfg.IsRegistered("config-file-strict"));
}

// CurrentConfig gives text forms and sources for every option, hidden ones too. A sensitive option
// that is set shows "secret" with its real source, while the variable itself holds the real token.
TEST(ConfigCurrent, OptionsSourcesAndSecrets) {
  Harness h({"ZQ_API_TOKEN=TOKEN-4f1c9e"});
  ASSERT_TRUE(h.cfg.Parse({"-max-conn=7"}).ok());
  auto cur = h.cfg.CurrentConfig();
  EXPECT_EQ(cur["max-conn"].Value, "7");
  EXPECT_EQ(cur["max-conn"].Source, "args");
  EXPECT_EQ(cur["log-level"].Source, "");
  EXPECT_EQ(cur["rtime-warn"].Value, "1h0m0s");
  EXPECT_TRUE(cur.count("h"));  // hidden options are reported too
  EXPECT_TRUE(cur["api-token"].Sensitive);
  EXPECT_EQ(cur["api-token"].Value, "secret");
  EXPECT_EQ(cur["api-token"].Source, "environ");
  EXPECT_EQ(h.o.apiToken, "TOKEN-4f1c9e");
}

// EXPECT_EXIT runs each block in a child process and matches the whole of standard error. Given
// version and build-version together, only the version line is printed before exit 0.
TEST(ConfigPrintAndExit, VersionBuildVersionAndHelp) {
  // Output goes to standard error here so the death test can see it.
  EXPECT_EXIT(
      {
        Harness h;
        h.cfg.SetOutput(&std::cerr);
        (void)h.cfg.Parse({"-version", "-build-version"});
      },
      testing::ExitedWithCode(0), "^zq-test version 1.2.3\n$");
  // With build-version alone, the BuildVersion text is printed as it stands, followed by a
  // newline.
  EXPECT_EXIT(
      {
        Harness h;
        h.cfg.SetOutput(&std::cerr);
        (void)h.cfg.Parse({"-build-version"});
      },
      testing::ExitedWithCode(0), "^# Built today at 0123\n$");
  // help-json wins over help.
  EXPECT_EXIT(
      {
        Harness h;
        h.cfg.SetOutput(&std::cerr);
        (void)h.cfg.Parse({"-h", "-help-json"});
      },
      testing::ExitedWithCode(0), "^\\{\"name\":\"zq-test\".*\n$");
  // Help is answered after every source: a bad file still fails first.
  Harness h;
  // Help would print and exit, but the missing named file is read first, so Parse returns its
  // error and the process keeps running.
  auto err = h.cfg.Parse({"-help", "-config-file=/nonexistent/x.json"});
  EXPECT_FALSE(err.ok());
}

}  // namespace
}  // namespace zq::config

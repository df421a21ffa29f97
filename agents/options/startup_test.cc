// ConfigInit's order of checks and its exit statuses, each case in a
// process of its own (zq-config-probe), and the configuration fetched from
// the web API (the HTTPS stand-in).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agents/options/mysql_options.h"
#include "core/digest/flags.h"
#include "tests/netpeers/standin.h"

// Rows leave trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zq::agents::options {
namespace {

namespace fs = std::filesystem;
using F = core::digest::SqlDigestFlags;

// Every case passes this token, and CheckCase fails any case whose output contains it.
constexpr const char* kToken = "TOKEN-4f1c9e";

// Status -1 means the probe was killed at the time limit; a death by signal is recorded as 128
// plus the signal number.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private directory made by mkdtemp and removed together with its contents on destruction.
class Dir {
 public:
  Dir() {
    char tmpl[] = "/tmp/zq-startup-test-XXXXXX";
    path_ = mkdtemp(tmpl);
    chmod(path_.c_str(), 0755);  // the unprivileged cases read files here
  }
  ~Dir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One run of the probe with the arguments and a clean environment plus
// env, started at construction; Finish waits for it (at most 60 s from the
// start), Poll only looks whether it has ended.
class ProbeRun {
 public:
  // Builds argv and envp before fork, so the child only opens files, redirects and execs. The
  // environment starts from PATH and a HOME inside the run's own directory, then adds the case's
  // entries. The char* arrays point into argv and envv, which outlive the fork.
  ProbeRun(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    const std::string outPath = dir_.path() + "/out", errPath = dir_.path() + "/err";
    std::vector<std::string> argv = {ZQ_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path()};
    envv.insert(envv.end(), env.begin(), env.end());
    std::vector<char*> a, en;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envv) en.push_back(s.data());
    en.push_back(nullptr);
    pid_ = fork();
    // In the child, standard output and error go to files that Poll reads back. If execve fails,
    // _exit(127) ends the child without running the copied destructors, which would otherwise
    // remove the shared directory.
    if (pid_ == 0) {
      const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      execve(a[0], a.data(), en.data());
      _exit(127);
    }
  }
  ProbeRun(const ProbeRun&) = delete;
  ProbeRun& operator=(const ProbeRun&) = delete;

  // Polls every 10 ms; Poll enforces the 60 s limit, so this loop always ends.
  Outcome Finish() {
    for (;;) {
      if (auto r = Poll()) return *std::move(r);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The outcome once the probe has ended (or was killed 60 s after its
  // start, with status -1); nullopt while it runs.
  std::optional<Outcome> Poll() {
    Outcome r;
    int st = 0;
    // WNOHANG returns at once while the probe runs. An exit keeps its code, and a signal gives 128
    // plus the signal, for example 137 for SIGKILL.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } else if (std::chrono::steady_clock::now() - started_ < std::chrono::seconds(60)) {
      return std::nullopt;
    } else {
      // Past 60 s the probe is killed and reaped so that no zombie remains; status stays -1.
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
    // The files are read only after the process has ended, so its output is complete.
    r.out = Slurp(dir_.path() + "/out");
    r.err = Slurp(dir_.path() + "/err");
    return r;
  }

 private:
  // Declared before the other members, so the directory exists by the time the constructor body
  // forks.
  Dir dir_;
  pid_t pid_ = -1;
  // Initialised before the constructor body runs, so the 60 s count from just before fork.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// Arguments every case starts from: a valid run without API traffic,
// logging to standard error, reading no configuration file.
std::vector<std::string> BaseArgs() {
  // -fetch-config=false keeps the API out of the run, and the missing configuration file with
  // strict mode off lets start-up continue.
  return {"-host-id=7", "-api-token=" + std::string(kToken), "-fetch-config=false", "-log-type=stderr",
          "-binding=127.0.0.1:3306", "-config-file=/nonexistent/zq.conf", "-config-file-strict=false"};
}

// status is the expected exit status. json maps JSON pointers into the probe's last output line to
// expected values. unprivileged cases run the probe as another user.
struct Case {
  const char* name;
  std::vector<std::string> args;  // added after BaseArgs (a later value wins)
  std::vector<std::string> drop;  // base options left out ("-host-id")
  std::vector<std::string> env;
  int status;
  std::string text;  // in standard output or error
  std::map<std::string, nlohmann::json> json;  // probe output members
  bool unprivileged = false;
};

// Starts the probe for a case.
std::unique_ptr<ProbeRun> StartCase(const Case& c) {
  std::vector<std::string> args;
  for (const auto& a : BaseArgs()) {
    bool dropped = false;
    // rfind at position 0 is a prefix test. Dropping "-host-id" removes "-host-id=7", but not an
    // option whose name only begins with it, because the "=" must follow directly.
    for (const auto& d : c.drop) dropped |= a.rfind(d + "=", 0) == 0;
    if (!dropped) args.push_back(a);
  }
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto env = c.env;
  // The probe drops to this uid; such cases run only when the test itself is root.
  if (c.unprivileged) env.push_back("ZQ_PROBE_UID=65534");
  return std::make_unique<ProbeRun>(args, env);
}

// Every case needs its text somewhere in the combined output, and the token must appear nowhere.
// JSON checks run only when the case lists pointers.
void CheckCase(const Case& c, const Outcome& r) {
  const std::string all = r.out + r.err;
  EXPECT_EQ(r.status, c.status) << c.name << "\n" << all;
  EXPECT_NE(all.find(c.text), std::string::npos) << c.name << ": no \"" << c.text << "\" in\n" << all;
  EXPECT_EQ(all.find(kToken), std::string::npos) << c.name << ": the token was printed\n" << all;
  if (c.json.empty()) return;
  // The probe's report is the last line of its standard output.
  std::string last = r.out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  // Takes what follows the last newline once trailing newlines are stripped; output with no
  // newline is taken whole.
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  // With exceptions off, a line that is not JSON parses to a discarded value instead of throwing,
  // and the ASSERT below then fails.
  nlohmann::json got = nlohmann::json::parse(last, nullptr, false);
  ASSERT_TRUE(got.is_object()) << c.name << "\n" << r.out;
  for (const auto& [ptr, want] : c.json) {
    // A pointer that is absent gives null, which never equals an expected non-null value.
    EXPECT_EQ(got.value(nlohmann::json::json_pointer(ptr), nlohmann::json()), want) << c.name << " " << ptr;
  }
}

Outcome RunCase(const Case& c) {
  Outcome r = StartCase(c)->Finish();
  CheckCase(c, r);
  return r;
}

// Each case is a process of its own: a few run side by side, the next
// starting as soon as any one ends.
inline constexpr size_t kProbesInFlight = 8;

// Keeps up to kProbesInFlight probes running and starts the next as soon as one ends. It sleeps 10
// ms only after a pass where nothing ended, so results are checked in the order the probes finish,
// not in case order.
void RunCases(const std::vector<const Case*>& run) {
  std::vector<std::pair<const Case*, std::unique_ptr<ProbeRun>>> inFlight;
  size_t next = 0;
  while (next < run.size() || !inFlight.empty()) {
    for (; next < run.size() && inFlight.size() < kProbesInFlight; ++next) {
      inFlight.emplace_back(run[next], StartCase(*run[next]));
    }
    bool ended = false;
    for (auto it = inFlight.begin(); it != inFlight.end();) {
      if (auto r = it->second->Poll()) {
        CheckCase(*it->first, *r);
        it = inFlight.erase(it);
        ended = true;
      } else {
        ++it;
      }
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(OptionsStartup, ExitStatusesInOrder) {
  Dir dir;
  const std::string outOfRange = dir.path() + "/out-of-range.conf";
  // A digest-queue-size of 0 reads as a number but lies outside its range, so the file case below
  // must be refused.
  std::ofstream(outOfRange) << R"({"digest-queue-size": 0})";
  const std::string badHelper = dir.path() + "/helper-0775";
  const std::string goodHelper = dir.path() + "/helper-0750";
  // The two helpers differ only in group write permission: the probe rejects the 0775 one and
  // accepts the 0750 one.
  for (const auto& [path, mode] : {std::pair{badHelper, 0775}, std::pair{goodHelper, 0750}}) {
    std::ofstream(path) << "#!/bin/sh\n";
    chmod(path.c_str(), static_cast<mode_t>(mode));
  }
  // Decides which cases can run, because dropping to another user needs root.
  const bool root = geteuid() == 0;
  const Case cases[] = {
      {"valid", {}, {}, {}, 0, "\"captureMode\":0", {{"/captureMode", 0}, {"/binding", "127.0.0.1:3306"}}},
      {"no_host_id", {}, {"-host-id"}, {}, 1, "host-id flag required."},
      {"undefined_option", {"-no-such-option=1"}, {}, {}, 1, "flag provided but not defined: -no-such-option"},
      {"bad_number", {"-max-conn=x"}, {}, {}, 1, "invalid value \"x\" for flag -max-conn: parse error"},
      {"help", {"-help"}, {"-host-id"}, {}, 0, "zq-mysql-query is "},
      {"help_json", {"-help-json"}, {"-host-id"}, {}, 0, "{\"name\":\"zq-mysql-query\",\"version\":\"1.9.124\""},
      {"version", {"-version"}, {}, {}, 0, "zq-mysql-query version 1.9.124"},
      {"license_without_host_id", {"-license"}, {"-host-id"}, {}, 0, "Copyright"},
      {"help_secret_before_license", {"-help-secret", "-license"}, {"-host-id"}, {}, 0, "-api-token"},
      {"no_privilege_no_helper", {}, {}, {}, 9, "need to run as root / elevated admin", {}, true},
      {"no_privilege_bad_helper", {"-pcap-helper=" + badHelper}, {}, {}, 9,
       "pcap-helper \"" + badHelper + "\" invalid:", {}, true},
      {"no_privilege_good_helper", {"-pcap-helper=" + goodHelper}, {}, {}, 0, "\"pcapHelper\"",
       {{"/pcapHelper", goodHelper}}, true},
      {"no_privilege_capture_file", {"-dump-file=/nonexistent.pcap", "-pcap-helper=" + badHelper}, {}, {}, 0,
       "\"dumpFile\"", {{"/pcapHelper", ""}}, true},
      {"privileged_ignores_helper", {"-pcap-helper=" + badHelper}, {}, {}, 0, "\"pcapHelper\"",
       {{"/pcapHelper", ""}}},
      {"no_token", {}, {"-api-token"}, {}, 3, "api-token flag required."},
      {"bad_proxy", {"-proxy-uri=ftp://proxy.example:21"}, {}, {}, 4, "bad proxy: unknown scheme ftp"},
      {"config_fetch_fails", {"-fetch-config=true", "-api-uri=http://127.0.0.1:1/api"}, {}, {}, 7,
       "failed to get config from the API:"},
      {"log_type_in_capitals", {"-log-type=STDERR"}, {}, {}, 1, "illegal value for --log-type: STDERR"},
      {"no_binding", {}, {"-binding"}, {}, 1, "binding flag required."},
      {"invalid_binding", {"-binding=nonsense host"}, {}, {}, 1, "invalid binding nonsense host"},
      {"unknown_capture_mode", {"-capture-mode=fast"}, {}, {}, 1, "Unknown capture mode"},
      {"capture_mode_in_capitals", {"-capture-mode=ASYNC"}, {}, {}, 0, "\"captureMode\":1", {{"/captureMode", 1}}},
      {"bad_blacklist", {"-digest-blacklist-pattern=("}, {}, {}, 1, "Invalid blacklist regex. Regex failed to compile"},
      {"bad_strip_regexp", {"-strip-columns-regexp=("}, {}, {}, 1, "Invalid strip-columns-regexp regexp \"(\" :"},
      {"bad_where_regexp", {"-collapse-where-cond-regexp=("}, {}, {}, 1,
       "Invalid collapse-where-condition-regexp regexp \"(\" :"},
      {"bad_whitelist", {"-query-whitelist-pattern=("}, {}, {}, 1, "Invalid whitelist pattern: "},
      {"bad_audit", {"-query-audit-pattern=("}, {}, {}, 1, "Invalid audit pattern: "},
      {"sketch_too_large", {"-max-sample-slots=1048589"}, {}, {}, 1,
       "invalid value \"1048589\" for flag -max-sample-slots: value out of range: it must be from 1 to 1048588"},
      {"largest_sketch", {"-max-tag-slots=1048588"}, {}, {}, 0, "\"captureMode\""},
      {"seconds_out_of_range", {"-sample-interval=1e300"}, {}, {}, 1,
       "invalid value \"1e300\" for flag -sample-interval: value out of range: it must be a number of seconds from 0 "
       "to 9.2e+09"},
      // A value out of its range from the environment is ignored with a
      // warning, as a text that does not read is; from a file it is refused.
      {"out_of_range_environment_keeps_the_default", {}, {}, {"ZQ_MAX_CONN=-1", "ZQ_VLAN_LEVEL=1000"}, 0,
       "ignoring invalid value \"-1\" for option max-conn from environ: value out of range: it must be from 1 to "
       "4294967295; it keeps \"8000\"",
       {{"/options/max-conn/value", "8000"}, {"/options/max-conn/source", ""}, {"/options/vlan-level/value", "0"}}},
      {"out_of_range_in_a_file", {"-config-file=" + outOfRange}, {"-config-file"}, {}, 1,
       outOfRange + ": invalid value \"0\" for option digest-queue-size: value out of range: it must be at least 1"},
      {"stray_argument", {"-dry-run", "false"}, {}, {}, 1, "unexpected argument \"false\": only options are taken"},
      {"invalid_environment_keeps_the_default", {}, {}, {"ZQ_MAX_CONN=abc"}, 0,
       "ignoring invalid value \"abc\" for option max-conn from environ: parse error; it keeps \"8000\"",
       {{"/options/max-conn/value", "8000"}, {"/options/max-conn/source", ""}}},
      {"run_dir_is_a_path_element",
       {"-aggr-uri=/a{RUNDIR}b/x.sock,//tmp//y.sock,{RUNDIR}//z.sock", "-run-dir=/r"}, {}, {}, 0, "\"aggrURI\"",
       {{"/aggrURI", {"/a/r/b/x.sock", "//tmp//y.sock", "/r/z.sock"}}}},
      {"derived_values",
       {"-max-digest-length=-1", "-max-sample-length=0", "-max-important-sample-length=100",
        "-capture-subsampling=3", "-tag-denylist=uuid,origin", "-debug-queries=12 000000000000000b 0x1",
        "-disable-sampling", "-dyn-sample-text", "-metrics-agent-name=vitess-metrics", "-ansi-quotes=true",
        "-strip-select-columns=on-truncate", "-collapse-select-tables=always", "-run-dir=/run/x/"},
       {}, {}, 0, "\"captureMode\"",
       {{"/maxDigestLength", 65000}, {"/maxSampleLength", 63488}, {"/maxImportantSampleLength", 63488},
        {"/subsamplingMultiplier", 8}, {"/disableCallerMetrics", true}, {"/debugIds", {11, 12}},
        {"/disableSampling", false}, {"/isNotVitess", false}, {"/ansiQuotes", 3}, {"/baseDigestFlags", F::kStripSelectColumnsOnTruncate | F::kStripSelectTablesAlways},
        {"/aggrURI", {"/run/x/orvelle/zq-aggregator/aggregator.sock", "127.0.0.1:8034"}},
        {"/options/api-token/value", "secret"}}},
      {"ipv6_binding_switches_ipv6_on", {"-binding=[::1]:3306"}, {}, {}, 0, "\"ipv6\"", {{"/ipv6", true}}},
      {"ipv4_binding_keeps_ipv6_off", {}, {}, {}, 0, "\"ipv6\"", {{"/ipv6", false}}},
  };
  std::vector<const Case*> run;
  for (const auto& c : cases) {
    if (!c.unprivileged || root) run.push_back(&c);  // an unprivileged case needs a user to drop to
  }
  // All cases share the one directory of helpers and configuration file, which lives until
  // RunCases returns.
  RunCases(run);
}

// The test API serves a configuration for host 7. A command-line value beats it, values that do
// not read or are out of range are ignored, and options naming the capture helper or paths the
// agent writes are refused from this source.
TEST(OptionsStartup, FetchedConfigurationHasTheLowestPrecedence) {
  tests::netpeers::ApiStandin api;
  ASSERT_TRUE(api.ok());
  api.SetRules(R"([{"match": "/hosts/7/agents/zq-mysql-query/config", "status": 200,
      "headers": {"Content-Type": "application/json"},
      "body": "{\"max-conn\": \"123\", \"log-level\": \"6\", \"pcap-helper\": \"/bin/sh\", \"dump-file\": \"/etc/shadow\", \"dyn-sample-text\": \"true\", \"max-prep-stmts\": \"x\", \"query-log\": \"/etc/passwd\", \"log-dir\": \"/etc/cron.d\", \"lock-dir\": \"/etc\", \"run-dir\": \"/tmp/elsewhere\", \"num-procs\": \"100000\", \"query-obfuscation\": \"7\"}"}])");
  // SSL_CERT_FILE points the probe at the test CA so that it accepts the test server's
  // certificate.
  Case c{"fetched",
         {"-fetch-config=true", "-api-uri=" + api.url() + "/api", "-log-level=4"},
         {},
         {"SSL_CERT_FILE=" + tests::netpeers::GetTestCA().caFile},
         0,
         "ignoring option pcap-helper in the configuration fetched from the API",
         {{"/options/max-conn/value", "123"},
          {"/options/max-conn/source", "api"},
          {"/options/log-level/value", "4"},
          {"/options/log-level/source", "cmdline"},
          {"/options/max-prep-stmts/source", ""},
          {"/options/max-prep-stmts/value", "500"},
          {"/options/dyn-sample-text/source", ""},
          // Values out of their range are ignored as texts that do not read.
          {"/options/num-procs/value", "1"},
          {"/options/num-procs/source", ""},
          {"/options/query-obfuscation/value", "0"},
          {"/options/query-obfuscation/source", ""},
          {"/pcapHelper", ""},
          {"/dumpFile", ""},
          {"/dynSampleText", false},
          // Paths the agent writes or dials as root stay as this host set them.
          {"/options/query-log/value", ""},
          {"/options/query-log/source", ""},
          {"/options/log-dir/value", "/var/log/orvelle/"},
          {"/options/log-dir/source", ""},
          {"/options/lock-dir/value", "/var/lock/orvelle"},
          {"/options/lock-dir/source", ""},
          {"/options/run-dir/value", "/var/run/orvelle"},
          {"/options/run-dir/source", ""},
          {"/aggrURI", {"/var/run/orvelle/orvelle/zq-aggregator/aggregator.sock", "127.0.0.1:8034"}}}};
  const Outcome r = RunCase(c);
  // Each of the six refused options must log its own ignoring line.
  for (const char* name : {"pcap-helper", "dump-file", "query-log", "log-dir", "lock-dir", "run-dir"}) {
    EXPECT_NE((r.out + r.err).find(std::string("ignoring option ") + name + " in the configuration fetched from the API"),
              std::string::npos)
        << name;
  }
  auto reqs = api.Requests();
  ASSERT_FALSE(reqs.empty());
  // The first request must carry the token as a bearer credential.
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kToken);
}

// The defaults the replay tool takes (DefaultDecoderSettings) are the ones
// the agent's start-up derives when no option is given.
TEST(OptionsStartup, DefaultDecoderSettingsAreTheStartupOnes) {
  // The probe's JSON is compared field by field with DefaultDecoderSettings() computed in this
  // process.
  const Case c{"defaults", {}, {}, {}, 0, "\"digest\""};
  const Outcome r = StartCase(c)->Finish();
  CheckCase(c, r);
  std::string last = r.out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  const nlohmann::json got = nlohmann::json::parse(last, nullptr, false);
  ASSERT_TRUE(got.is_object()) << r.out;
  const proto::mysql::DecoderSettings want = DefaultDecoderSettings();
  EXPECT_EQ(got["digest"]["maxDigestLength"], want.digest.maxDigestLength);
  EXPECT_EQ(got["digest"]["pfxCollapse"], nlohmann::json(want.digest.pfxCollapse));
  EXPECT_EQ(got["digest"]["stopwords"], nlohmann::json(want.digest.stopwords));
  EXPECT_EQ(got["digest"]["tagDelimiters"], want.digest.tagDelimiters.String());
  EXPECT_EQ(got["baseDigestFlags"], want.baseDigestFlags);
  EXPECT_EQ(got["ansiQuotes"], static_cast<int>(want.ansiQuotes));
  EXPECT_EQ(got["rebuildEnabled"], want.rebuildEnabled);
  EXPECT_EQ(got["isNotVitess"], want.isNotVitess);
  // Pins the default prefix list itself, so a change to it fails here even when both sides agree.
  EXPECT_EQ(want.digest.pfxCollapse, (std::vector<std::string>{"temp_", "tmp_", "i_tmp_"}));
}

}  // namespace
}  // namespace zq::agents::options

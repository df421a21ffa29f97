// The agent's option tables and start-up validation.
//
// configInit (called once by the entry point) names the program, fills the
// option set's record, registers the MySQL and digest options, runs
// ConfigInit, and copies the MySQL and digest values into the decoder's
// settings. ConfigInit registers the agent and statistics options, runs the
// one parse and then, in this order, checks the capture privilege (status
// 9), the API token (3), the network set-up (4), fetches the configuration
// from the API (7), sets the log target, resolves the bindings and the
// network namespace, and derives the capture, decoder, digester and
// statistics settings (status 1 on each invalid value).
//
// Safe forms: a configuration fetched from the API never sets pcap-helper or
// dump-file (a remote party could otherwise make the agent run a program
// with capture rights or read any file), nor dyn-sample-text. Values the
// agent cannot run with are refused where they are read, by the options'
// ranges (ranges.h), and a binding on port 0 here (status 1).
//
// Everything here runs on the main task before any other agent task
// exists; the values are read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "agents/options/agent_options.h"
#include "agents/options/mysql_options.h"
#include "agents/options/stats_options.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/tcp/sniffer/sniffer_factory.h"
#include "agents/sys/ps/bindings.h"
#include "api-client/client.h"
#include "config/config.h"
#include "keelhold/keelhold.h"

namespace zq::agents::options {

inline constexpr const char* kProgramName = "zq-mysql-query";
inline constexpr const char* kProgramVersion = "1.9.124";
inline constexpr const char* kDefaultConfigFiles = "/etc/orvelle/zq-mysql-query.conf,/etc/orvelle/global.conf";
inline constexpr const char* kDatabaseKind = "mysql";

// What ConfigInit derives from the options.
struct Derived {
  std::string configuredBinding;  // as configured, before namespace resolution
  std::optional<sys::ps::Bindings> bindings;
  bool ipv6 = false;
  int captureMode = 0;  // 0 sync, 1 async, 2 auto
  proto::tcp::sniffer::CaptureSettings capture;
  keelhold::RunOptions runner;
  proto::mysql::DecoderSettings decoder;
  std::shared_ptr<api_client::Client> api;
  SampleFilterSettings filters;
  std::set<std::string> tagDenylistSet;
  std::set<std::string> tagAllowlistSet;
  std::chrono::nanoseconds sampleInterval{0};
  std::chrono::nanoseconds sampleMinFamilyTime{0};
  // The aggregator addresses with {RUNDIR} replaced.
  std::vector<std::string> aggregatorURIs;
};

struct AgentConfig {
  config::Config cfg;
  MySQLOptions mysql;
  AgentOptions agent;
  StatsOptions stats;
  Derived derived;
};

// The entry point's routine: the options of every source into `a`, which
// the option set stays bound to (it must live as long as the process).
void configInit(AgentConfig& a);

// The agent options routine; requires the MySQL options registered. It
// ends with the decoder settings derived from them.
void ConfigInit(AgentConfig& a);

// "# Built <date time> <toolchain> <platform> at <40 hex digits>".
std::string BuildVersionText();

}  // namespace zq::agents::options

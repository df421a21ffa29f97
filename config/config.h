// Config: the one option set of the process, layered from the command line,
// the environment, JSON configuration files and the parameter store, with
// the web API's options applied afterwards at the lowest precedence.
//
//   Config cfg;  cfg.Name = "zq-mysql-query"; ...; cfg.EnvPrefix = "ZQ";
//   cfg.Init();
//   cfg.Add(&maxConn, "max-conn", "Track at most this many connections");
//   if (auto err = cfg.Parse(); !err.ok()) ...
//
// Precedence, highest first: command line, environment (ZQ_MAX_CONN),
// configuration files (earlier file first), parameter store (earlier
// prefix first), SetMultipleWithSource (the API), the default. A source
// never overrides an option an earlier source set. Invalid texts from the
// environment, the parameter store and SetMultipleWithSource are ignored
// with a warning naming the source, the option and the text: the option
// stays unset and keeps its value; invalid texts on the command line or in
// a file end Parse with an error (a file's names the file and the option).
// A value that reads but breaks the option's rule (rules.h) counts as
// invalid in the same way. The command line holds options only: a word
// among or after them (but a final "--") ends Parse with an error.
//
// Sensitive options (MarkSensitive) never show their value: help writes
// "<sensitive>", CurrentConfig gives "secret" for a non-empty value, and
// parse errors quote "<sensitive>" in place of the rejected text.
//
// Contract: registration, Parse and SetMultipleWithSource run on one task
// during start-up; afterwards the option set is only read. Nothing here is
// locked. Registration faults (an unsupported variable type, a name
// registered twice) throw process::Fault.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "config/parameter_store.h"
#include "config/rules.h"
#include "config/value.h"

namespace zq::config {

// Source labels.
inline constexpr const char* kSourceCmdline = "cmdline";
inline constexpr const char* kSourceArgs = "args";
inline constexpr const char* kSourceEnviron = "environ";
inline constexpr const char* kSourceFile = "cfgfile";
inline constexpr const char* kSourceParameterStore = "awsps";
inline constexpr const char* kSourceAPI = "api";

inline constexpr const char* kSensitiveText = "<sensitive>";

// Configuration files are regular files of at most this many bytes, with
// values nested at most this deep; anything else is refused with an error
// naming the file (a fifo or /dev/zero would otherwise hold start-up).
inline constexpr size_t kMaxConfigFileSize = 1 << 20;
inline constexpr int kMaxConfigFileDepth = 64;

struct CurrentOption {
  std::string Value;   // text form ("secret" for a set sensitive option)
  std::string Source;  // "" while the option holds its default
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

class Config {
 public:
  // Filled by the caller before the first Init.
  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string ConfigFile;  // default of config-file
  std::string EnvPrefix;
  std::string ParameterStorePrefix;
  std::string BuildVersion;
  bool ConfigFileStrict = true;

  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // First call: registers the built-in options (config-file,
  // config-file-strict, parameter-store-prefix, version, build-version,
  // help, h, help-json). Every call clears the recorded sources.
  void Init();
  void Hide(const std::vector<std::string>& names);
  void MarkSensitive(const std::vector<std::string>& names);

  // Registers an option bound to *var; its current value becomes the
  // default text. An unsupported type throws "variable type not supported
  // for option <name>".
  template <class T>
  void Add(T* var, const std::string& name, const std::string& usage) {
    auto v = MakeValue(var);
    if (!v) UnsupportedType(name);
    AddValue(std::move(v), name, usage);
  }
  // The same with a rule the value must keep (rules.h); a default that
  // breaks it throws "default of <name> ...".
  template <class T>
  void Add(T* var, const std::string& name, const std::string& usage, Rule<T> rule) {
    auto v = MakeValue(var);
    if (!v) UnsupportedType(name);
    auto ruled = std::make_unique<internal::Ruled<T>>(std::move(v), var, std::move(rule));
    if (auto why = ruled->Check()) BadDefault(name, *why);
    AddValue(std::move(ruled), name, usage);
  }
  // Registers an option on a holder of the caller's making.
  void AddValue(std::unique_ptr<Value> value, const std::string& name, const std::string& usage);

  // The layered read: the process's arguments (source "cmdline").
  absl::Status Parse();
  // The same with an argument list in place of the process's (source
  // "args").
  absl::Status Parse(const std::vector<std::string>& args);

  // Applies every entry naming a registered option that no source set yet;
  // unknown names and rejected texts are ignored.
  void SetMultipleWithSource(const std::string& label, const std::map<std::string, std::string>& values);

  CurrentOptions CurrentConfig() const;

  // Environment entries "KEY=value" -> option name -> text, for keys
  // beginning EnvPrefix + "_" (ZQ_LOG_LEVEL and ZQ_log_level: log-level).
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environ) const;

  // Help as text and as JSON, to the output (standard output by default).
  void Usage(bool showAll) const;
  void UsageJSON(bool showAll, bool indent) const;

  // Whether a source set the option in this run, and which label it left.
  bool IsSet(std::string_view name) const;
  std::string SourceOf(std::string_view name) const;
  bool IsSensitive(std::string_view name) const;
  bool IsRegistered(std::string_view name) const;

  // For tests and tools: where help goes, and the parameter-store client
  // maker (default: the AWS client of config/ssm).
  void SetOutput(std::ostream* out) { out_ = out; }
  void SetParameterStoreFactory(ParameterStoreFactory f) { storeFactory_ = std::move(f); }
  // The environment Parse reads (default: the process's).
  void SetEnvironment(std::vector<std::string> environ) { environ_ = std::move(environ); useEnviron_ = true; }

 private:
  struct Option {
    std::string name;
    std::string usage;
    std::string defValue;
    std::unique_ptr<Value> value;
  };

  [[noreturn]] static void UnsupportedType(const std::string& name);
  [[noreturn]] static void BadDefault(const std::string& name, const std::string& why);
  Option* Find(std::string_view name);
  const Option* Find(std::string_view name) const;
  absl::Status ParseWith(const std::vector<std::string>& args, const std::string& label);
  [[noreturn]] void ExitAfterOutput();
  absl::Status ParseCommandLine(const std::vector<std::string>& args, const std::string& label);
  void ApplySource(const std::string& label, const std::map<std::string, std::string>& values);
  absl::Status ReadConfigFile(const std::string& path);
  absl::Status ReadParameterStore();
  std::string Shown(const Option& o, const std::string& text) const;
  std::vector<const Option*> Listed(bool showAll) const;

  bool initialised_ = false;
  std::map<std::string, Option, std::less<>> options_;
  std::set<std::string, std::less<>> set_;  // set by a source in this run
  std::vector<std::string> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::map<std::string, std::string, std::less<>> sources_;
  std::unique_ptr<ParameterStore> store_;
  ParameterStoreFactory storeFactory_;
  std::ostream* out_;
  std::vector<std::string> environ_;
  bool useEnviron_ = false;

  bool version_ = false;
  bool buildVersion_ = false;
  bool help_ = false;
  bool helpJSON_ = false;
};

}  // namespace zq::config

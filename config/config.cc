/*
 * Registers typed options on a Config and fills them from several sources in a fixed order: the
 * command line first, then the environment, then each config file in list order, then the
 * parameter store when a prefix is set. set_ records every option a source has set. ApplySource
 * skips any name already in set_, so an option set earlier keeps its value. sources_ keeps the
 * label of the source that set each option. The version and help options print to out_ and end the
 * process once their turn comes.
 */
#include "config/config.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>

#include "config/ssm/client.h"
#include "log/log.h"
#include "process/exit.h"
#include "process/fault.h"
#include "xnet/quote.h"

extern char** environ;

namespace zq::config {
namespace {

// The process's arguments after the program name.
std::vector<std::string> ProcessArgs() {
  // Arguments in /proc/self/cmdline are separated by NUL bytes, and the last one ends with NUL
  // too. For "prog\0-a\0", the loop takes "prog" and then "-a", and stops when start reaches 8, so
  // no empty argument is added.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // The first entry is the program name.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  // The walk stops at the null pointer that ends environ, and it also copes with environ itself
  // being null.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

// Parameter store clients come from ssm::NewDefaultClient unless the factory is replaced, and
// version and help text go to std::cout.
Config::Config() : storeFactory_(ssm::NewDefaultClient), out_(&std::cout) {}
Config::~Config() = default;

void Config::UnsupportedType(const std::string& name) {
  throw process::Fault("variable type not supported for option " + name);
}

void Config::BadDefault(const std::string& name, const std::string& why) {
  throw process::Fault("default of " + name + " breaks its rule: " + why);
}

// The built-in options are registered only once, because AddValue throws on a second registration.
// "h" and "help" both write help_.
void Config::Init() {
  if (!initialised_) {
    initialised_ = true;
    Add(&ConfigFile, "config-file", "Read configuration from this array of files");
    Add(&ConfigFileStrict, "config-file-strict",
        "Return an error if any of config-file files don't exist or can't be read from");
    Add(&ParameterStorePrefix, "parameter-store-prefix", "Parameter store prefixes comma separated");
    Add(&version_, "version", "Show version and exit");
    Add(&buildVersion_, "build-version", "Show build version and exit");
    Add(&help_, "help", "Show this usage message");
    Add(&help_, "h", "Show this usage message");
    Add(&helpJSON_, "help-json", "Show this usage message as JSON");
    Hide({"h", "build-version"});
  }
  // Each parse starts with no recorded sources.
  sources_.clear();
}

void Config::Hide(const std::vector<std::string>& names) {
  hidden_.insert(hidden_.end(), names.begin(), names.end());
}

void Config::MarkSensitive(const std::vector<std::string>& names) {
  sensitive_.insert(names.begin(), names.end());
}

void Config::AddValue(std::unique_ptr<Value> value, const std::string& name, const std::string& usage) {
  // A name registered twice throws a Fault rather than replacing the first option.
  if (options_.count(name)) throw process::Fault("flag redefined: " + name);
  Option o;
  o.name = name;
  o.usage = usage;
  // The default's text is taken before the value is moved into the option.
  o.defValue = value->String();
  o.value = std::move(value);
  options_.emplace(name, std::move(o));
}

Config::Option* Config::Find(std::string_view name) {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

const Config::Option* Config::Find(std::string_view name) const {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

bool Config::IsSet(std::string_view name) const { return set_.count(name) != 0; }
bool Config::IsRegistered(std::string_view name) const { return Find(name) != nullptr; }
bool Config::IsSensitive(std::string_view name) const { return sensitive_.count(name) != 0; }

std::string Config::SourceOf(std::string_view name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? "" : it->second;
}

// Accepts "-name", "--name", "-name=v" and "--name v". A boolean takes a value only through "=",
// so after "-dry-run false" the word "false" is left over and rejected below. For
// {"--port","3306"}, dashes is 2, name is "port", value is "3306" and i ends at 2.
absl::Status Config::ParseCommandLine(const std::vector<std::string>& args, const std::string& label) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // not an option, or "-" alone
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(dashes);
    // "---x" and "-=x" are rejected as bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return absl::InvalidArgumentError("bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Option* o = Find(name);
    if (!o) return absl::InvalidArgumentError("flag provided but not defined: -" + name);
    const bool sensitive = IsSensitive(name);
    // In error messages, a sensitive option's text is replaced by kSensitiveText.
    auto shown = [&](const std::string& v) { return sensitive ? xnet::Quote(kSensitiveText) : xnet::Quote(v); };
    if (o->value->IsBoolFlag()) {
      if (hasValue) {
        if (auto err = o->value->Set(value); !err.ok()) {
          return absl::InvalidArgumentError("invalid boolean value " + shown(value) + " for -" + name + ": " +
                                            std::string(err.message()));
        }
      } else if (auto err = o->value->Set("true"); !err.ok()) {
        return absl::InvalidArgumentError("invalid boolean flag " + name + ": " + std::string(err.message()));
      }
    } else {
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return absl::InvalidArgumentError("flag needs an argument: -" + name);
      if (auto err = o->value->Set(value); !err.ok()) {
        return absl::InvalidArgumentError("invalid value " + shown(value) + " for flag -" + name + ": " +
                                          std::string(err.message()));
      }
    }
    // Marking the name here keeps the environment from overriding it, because ApplySource skips
    // names already in set_.
    set_.insert(name);
    // An option set to the empty text counts as set but keeps no source.
    if (o->value->String().empty()) {
      sources_.erase(name);
    } else {
      sources_[name] = label;
    }
  }
  // Nothing but options is taken: a word left among them would end the
  // reading there and drop every option after it without a word
  // ("-dry-run false -binding=..." runs with no binding from the command
  // line). A final "--" is allowed.
  if (i < args.size() && args[i] == "--") ++i;
  if (i < args.size()) {
    return absl::InvalidArgumentError("unexpected argument " + xnet::Quote(args[i]) + ": only options are taken");
  }
  return absl::OkStatus();
}

void Config::ApplySource(const std::string& label, const std::map<std::string, std::string>& values) {
  for (const auto& [name, text] : values) {
    // An option set by an earlier source keeps its value, and names with no registered option are
    // ignored without a word.
    if (IsSet(name)) continue;
    Option* o = Find(name);
    if (!o) continue;
    // A rejected text leaves the option as the sources before this one left
    // it (so a lower source may still set it), and says so: "ZQ_MAX_CONN=abc"
    // must neither turn capture off nor pass unnoticed.
    if (auto err = o->value->SetOrKeep(text); !err.ok()) {
      log::Warnf("ignoring invalid value {} for option {} from {}: {}; it keeps {}", xnet::Quote(Shown(*o, text)),
                 name, label, std::string(err.message()), xnet::Quote(Shown(*o, o->value->String())));
      continue;
    }
    set_.insert(name);
    sources_[name] = label;
  }
}

void Config::SetMultipleWithSource(const std::string& label, const std::map<std::string, std::string>& values) {
  ApplySource(label, values);
}

// Keeps only entries that start with EnvPrefix and "_", and turns the rest of the name into option
// form. With EnvPrefix "ZQ", "ZQ_MAX_CONN=7" becomes "max-conn" with "7". Entries with no '=' are
// skipped. When the same name comes twice, the later one wins.
std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& env) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const auto& entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (entry.compare(0, prefix.size(), prefix) != 0 || eq < prefix.size()) continue;
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_') c = '-';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

// Reads the process's own arguments under kSourceCmdline, while the vector overload labels them
// kSourceArgs.
absl::Status Config::Parse() { return ParseWith(ProcessArgs(), kSourceCmdline); }

absl::Status Config::Parse(const std::vector<std::string>& args) { return ParseWith(args, kSourceArgs); }

absl::Status Config::ParseWith(const std::vector<std::string>& args, const std::string& label) {
  Init();
  // Normalize splits each entry at its first '=', so a prefix containing '=' could never match any
  // entry.
  if (EnvPrefix.find('=') != std::string::npos) {
    return absl::InvalidArgumentError("invalid character in environment prefix: '='");
  }
  if (auto err = ParseCommandLine(args, label); !err.ok()) return err;
  // Version output comes straight after the command line, so it works even if a later source would
  // fail.
  if (version_) {
    *out_ << Name << " version " << Version << "\n";
    ExitAfterOutput();
  }
  if (buildVersion_) {
    *out_ << BuildVersion << "\n";
    ExitAfterOutput();
  }
  // When useEnviron_ is set, environ_ is read in place of the process environment.
  ApplySource(kSourceEnviron, Normalize(useEnviron_ ? environ_ : ProcessEnviron()));
  // Files in list order; an empty name (",," or an empty list) is a file
  // that cannot be opened.
  size_t start = 0;
  // The condition uses <=, so an empty list or a trailing comma still yields a final empty name.
  // For "a,b", "a" is read at 0..1 and "b" at 2..3, then start becomes 4, which is past the size,
  // and the loop ends.
  while (start <= ConfigFile.size()) {
    size_t comma = ConfigFile.find(',', start);
    if (comma == std::string::npos) comma = ConfigFile.size();
    if (auto err = ReadConfigFile(ConfigFile.substr(start, comma - start)); !err.ok()) return err;
    start = comma + 1;
  }
  if (!ParameterStorePrefix.empty()) {
    if (auto err = ReadParameterStore(); !err.ok()) return err;
  }
  // Help is handled only after every source is read, so a help option set from the environment or
  // a file also takes effect. When both are set, JSON help wins.
  if (helpJSON_) {
    UsageJSON(false, false);
    ExitAfterOutput();
  }
  if (help_) {
    Usage(false);
    ExitAfterOutput();
  }
  return absl::OkStatus();
}

// Both streams are flushed before the exit so that buffered version or usage text is not lost.
void Config::ExitAfterOutput() {
  out_->flush();
  std::fflush(stdout);
  process::ExitProcess(0);
}

}  // namespace zq::config

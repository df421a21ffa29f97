// The two sources read from outside the process: JSON configuration files
// and the parameter store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/kinds.h"
#include "xnet/quote.h"

namespace zq::config {
namespace {

// A member's value as the text given to the option.
std::string MemberText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return FormatFloat(v.get<double>());
    case nlohmann::json::value_t::array: {
      // A list option may be written as a JSON array of its elements.
      std::string out;
      for (const auto& e : v) {
        if (!out.empty()) out += ",";
        out += MemberText(e);
      }
      return out;
    }
    default:
      return v.dump();
  }
}

const char* JSONKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

namespace {

// "open /etc/x.conf: no such file or directory"
std::string OpenError(const std::string& path, int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return "open " + path + ": " + why;
}

// Opens a configuration file for reading without ever waiting: a fifo, a
// terminal or a device named by a source (ZQ_CONFIG_FILE=/dev/zero) is
// refused before it is opened, and the non-blocking open covers a file
// swapped for one in between. -1 with *err set when refused or failed.
int OpenRegularFile(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *err = EINVAL;
    return -1;
  }
  return fd;
}

// Refuses a document nested deeper than any option value needs: reading,
// converting and freeing such a value recurses once per level.
bool TooDeep(int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
  if (depth > kMaxConfigFileDepth) throw std::length_error("nested too deeply");
  return true;
}

}  // namespace

absl::Status Config::ReadConfigFile(const std::string& path) {
  int openErr = 0;
  const int fd = OpenRegularFile(path, &openErr);
  if (fd < 0) {
    if (IsSet("config-file") && ConfigFileStrict) {
      std::string why = OpenError(path, openErr);
      if (openErr == EINVAL) why = "open " + path + ": not a regular file";
      return absl::NotFoundError(why);
    }
    return absl::OkStatus();
  }
  // One byte past the cap tells a file that is too large from one that
  // just fits, without reading the rest of it.
  std::string text;
  char buf[65536];
  bool readFailed = false;
  while (text.size() <= kMaxConfigFileSize) {
    const size_t want = std::min(sizeof buf, kMaxConfigFileSize + 1 - text.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readFailed = true;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (readFailed) return absl::OkStatus();  // an I/O error: skipped
  if (text.size() > kMaxConfigFileSize) {
    return absl::InvalidArgumentError(path + ": larger than " + std::to_string(kMaxConfigFileSize) + " bytes");
  }
  // Decoder errors give the position only: the text around it may be a
  // secret's value.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text, TooDeep);
  } catch (const nlohmann::json::parse_error& e) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos || e.byte > text.size()) {
      return absl::InvalidArgumentError(path + ": unexpected end of JSON input");
    }
    return absl::InvalidArgumentError(path + ": invalid JSON at byte " + std::to_string(e.byte));
  } catch (const nlohmann::json::out_of_range&) {
    return absl::InvalidArgumentError(path + ": invalid JSON: a number is out of range");
  } catch (const std::length_error&) {
    return absl::InvalidArgumentError(path + ": invalid JSON: nested more than " +
                                      std::to_string(kMaxConfigFileDepth) + " levels deep");
  } catch (const nlohmann::json::exception&) {
    return absl::InvalidArgumentError(path + ": invalid JSON");
  }
  if (!doc.is_object()) {
    return absl::InvalidArgumentError(path + ": json: cannot unmarshal " + JSONKind(doc) +
                                      " into an object of options");
  }
  for (const auto& [name, value] : doc.items()) {
    if (value.is_null() || IsSet(name)) continue;
    Option* o = Find(name);
    if (!o) continue;
    const std::string member = MemberText(value);
    if (auto err = o->value->SetOrKeep(member); !err.ok()) {
      return absl::InvalidArgumentError(path + ": invalid value " + xnet::Quote(Shown(*o, member)) +
                                        " for option " + name + ": " + std::string(err.message()));
    }
    set_.insert(name);
    sources_[name] = kSourceFile;
  }
  return absl::OkStatus();
}

absl::Status Config::ReadParameterStore() {
  if (!store_) {
    if (!storeFactory_) return absl::UnavailableError("failed to create ssm client");
    auto made = storeFactory_();
    if (!made.ok()) return made.status();
    store_ = std::move(*made);
    if (!store_) return absl::UnavailableError("failed to create ssm client");
  }
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start <= ParameterStorePrefix.size()) {
    size_t comma = ParameterStorePrefix.find(',', start);
    if (comma == std::string::npos) comma = ParameterStorePrefix.size();
    std::string prefix = ParameterStorePrefix.substr(start, comma - start);
    start = comma + 1;
    if (prefix.empty() || prefix.back() != '/') prefix += "/";
    std::string token;
    for (;;) {
      auto page = store_->GetParametersByPath(prefix, token);
      if (!page.ok()) return page.status();
      for (const auto& p : page->parameters) {
        if (p.name.size() <= prefix.size()) continue;
        std::string name = p.name.compare(0, prefix.size(), prefix) == 0 ? p.name.substr(prefix.size()) : p.name;
        values.emplace(std::move(name), p.value.value_or(""));  // the first prefix wins
      }
      if (page->nextToken.empty() || page->nextToken == token) break;
      token = page->nextToken;
    }
  }
  ApplySource(kSourceParameterStore, values);
  return absl::OkStatus();
}

}  // namespace zq::config

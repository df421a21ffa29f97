// The two sources read from outside the process: JSON configuration files
// and the parameter store.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/kinds.h"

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

absl::Status Config::ReadConfigFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (IsSet("config-file") && ConfigFileStrict) {
      // "open /etc/x.conf: no such file or directory"
      std::string why = std::strerror(errno);
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return absl::NotFoundError("open " + path + ": " + why);
    }
    return absl::OkStatus();
  }
  std::string text;
  char buf[65536];
  bool readFailed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readFailed = true;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (readFailed) return absl::OkStatus();  // a directory, an I/O error: skipped
  // Decoder errors give the position only: the text around it may be a
  // secret's value.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos || e.byte > text.size()) {
      return absl::InvalidArgumentError(path + ": unexpected end of JSON input");
    }
    return absl::InvalidArgumentError(path + ": invalid JSON at byte " + std::to_string(e.byte));
  }
  if (!doc.is_object()) {
    return absl::InvalidArgumentError(path + ": json: cannot unmarshal " + JSONKind(doc) +
                                      " into an object of options");
  }
  for (const auto& [name, value] : doc.items()) {
    if (value.is_null() || IsSet(name)) continue;
    Option* o = Find(name);
    if (!o) continue;
    if (auto err = o->value->Set(MemberText(value)); !err.ok()) return err;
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

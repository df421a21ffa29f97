// The JSON records of the web API and the QuerySample record of the sibling
// link, with their JSON forms.
//
// JSON rules (EncodeJSON): keys in field order, map keys ascending, "<",
// ">" and "&" written as \u003c, \u003e and \u0026, byte texts as standard
// base64, unsigned 64-bit ids marked "as text" as decimal strings, no
// trailing newline. Texts from captured traffic may be invalid UTF-8: bad
// bytes become U+FFFD, encoding never throws. NaN and infinite numbers are
// an encoding error, as JSON has no form for them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace zq::api_client {

using Json = nlohmann::ordered_json;

struct AgentTaskStatus {
  std::string name;
  std::string status;
  std::string event;
  uint32_t ts = 0;
};

struct AgentStatus {
  int pid = 0;
  std::string version;
  uint32_t started = 0;
  std::string sha;
  uint32_t ts = 0;
  std::vector<AgentTaskStatus> tasks;  // null when empty
};

struct AgentFeature {
  std::string name;
  std::string description;
  std::string state;
  std::string severity;
  std::string StateExtra;                         // key "extra"
  std::map<std::string, std::string> attributes;  // omitted when empty
  uint32_t ts = 0;
};

struct ConfigElem {
  std::optional<std::string> value;  // null when absent
  std::string source;                // omitted when empty
  bool sensitive = false;            // omitted when false
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;  // written under the key "Elems"
};

struct Event {
  uint32_t start = 0;
  std::string uuid;
  uint64_t host = 0;
  std::string type;
  std::string category;  // omitempty
  std::string group;
  std::string metric;
  double duration = 0;
  std::string level;
  double score = 0;
  uint64_t digest = 0;  // as text
  std::string message;
  std::string meta;
  std::string action;  // omitempty
  uint32_t alert = 0;  // omitempty
  bool internal = false;  // omitempty
  bool resolved = false;  // omitempty
};

struct Query {
  uint64_t id = 0;  // as text
  uint32_t created = 0;
  std::string type;
  std::string digest;
  std::map<std::string, std::vector<std::string>> tags;  // null when empty
};

struct RuleResult {
  std::string id;
  std::string message;  // omitempty
};

struct ExplainError {
  int code = 0;
  std::string codeStr;
  std::string message;
};

struct QuerySample {
  uint64_t Query = 0;  // as text
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  double Latency = 0;  // seconds
  std::string Text;    // bytes, base64 in JSON
  bool Truncated = false;
  std::string SampleError;      // omitempty
  uint32_t SampleWarnings = 0;  // omitempty
  nlohmann::json Plan;          // any value; omitted when null
  std::vector<RuleResult> FailedRules;
  std::optional<ExplainError> explainError;  // omitempty
  std::string ConnectionId;                  // omitempty
  std::map<std::string, std::string> Internal;  // bytes; never written as JSON
  std::string TextEmptyReason;                  // omitempty
};

Json ToJSON(const AgentTaskStatus& v);
Json ToJSON(const AgentStatus& v);
Json ToJSON(const AgentFeature& v);
Json ToJSON(const ConfigElem& v);
Json ToJSON(const ConfigData& v);
Json ToJSON(const Event& v);
Json ToJSON(const Query& v);
Json ToJSON(const RuleResult& v);
Json ToJSON(const ExplainError& v);
Json ToJSON(const QuerySample& v);

// A list as the API writes it: null when empty.
template <class T>
Json ListJSON(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& v : list) out.push_back(ToJSON(v));
  return out;
}

// A number as JSON writes it: whole values without a fraction ("1", not
// "1.0").
Json Number(double v);
// Bytes as standard base64 text.
Json Bytes(std::string_view b);

absl::StatusOr<std::string> EncodeJSON(const Json& v);

}  // namespace zq::api_client

/*
 * Builds the JSON value of each API record key by key, so ordered_json writes keys in field order.
 * Per field it drops empty values, writes null for empty lists, maps or absent values, and turns
 * 64-bit ids into decimal text. Number and Bytes shape doubles and byte texts. EncodeJSON then
 * rejects NaN and infinities anywhere in the tree and serializes compactly. It escapes characters
 * that matter in HTML and JavaScript.
 */
#include "api-client/records.h"

#include <cmath>

#include "absl/strings/escaping.h"

namespace zq::api_client {
namespace {

// Decimal text keeps ids past 2^53 exact, e.g. 18446744073709551615 instead of a rounded double.
std::string U64Text(uint64_t v) { return std::to_string(v); }

// JSON has no NaN or infinity; finding one fails the encoding.
absl::Status CheckNumbers(const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return absl::InvalidArgumentError("json: unsupported value: NaN");
    if (std::isinf(d)) return absl::InvalidArgumentError(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  // is_structured covers both arrays and objects, and iterating an object yields its values, so
  // floats at any depth are checked.
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (auto s = CheckNumbers(e); !s.ok()) return s;
    }
  }
  return absl::OkStatus();
}

}  // namespace

Json Number(double v) {
  // Whole values become integers so they print with no fraction: 2.0 gives 2, 1.5 stays 1.5; the
  // 1e15 bound keeps the cast within int64. NaN and infinities pass through as doubles and are
  // rejected later by EncodeJSON.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return static_cast<int64_t>(v);
  return v;
}

Json Bytes(std::string_view b) { return absl::Base64Escape(absl::string_view(b.data(), b.size())); }

Json ToJSON(const AgentTaskStatus& v) {
  Json j;
  j["name"] = v.name;
  j["status"] = v.status;
  j["event"] = v.event;
  j["ts"] = v.ts;
  return j;
}

Json ToJSON(const AgentStatus& v) {
  Json j;
  j["pid"] = v.pid;
  j["version"] = v.version;
  j["started"] = v.started;
  j["sha"] = v.sha;
  j["ts"] = v.ts;
  j["tasks"] = ListJSON(v.tasks);
  return j;
}

Json ToJSON(const AgentFeature& v) {
  Json j;
  j["name"] = v.name;
  j["description"] = v.description;
  j["state"] = v.state;
  j["severity"] = v.severity;
  j["extra"] = v.StateExtra;
  if (!v.attributes.empty()) {
    Json a = Json::object();
    // Iterating the std::map inserts keys in ascending order, and ordered_json keeps that order.
    for (const auto& [k, val] : v.attributes) a[k] = val;  // std::map: ascending keys
    j["attributes"] = a;
  }
  j["ts"] = v.ts;
  return j;
}

Json ToJSON(const ConfigElem& v) {
  Json j;
  // An absent value is written as null, not dropped.
  j["value"] = v.value ? Json(*v.value) : Json(nullptr);
  if (!v.source.empty()) j["source"] = v.source;
  if (v.sensitive) j["sensitive"] = true;
  return j;
}

Json ToJSON(const ConfigData& v) {
  Json elems = Json::object();
  for (const auto& [k, e] : v.Elems) elems[k] = ToJSON(e);
  Json j;
  j["Elems"] = elems;
  return j;
}

Json ToJSON(const Event& v) {
  Json j;
  j["start"] = v.start;
  j["uuid"] = v.uuid;
  j["host"] = v.host;
  j["type"] = v.type;
  if (!v.category.empty()) j["category"] = v.category;
  j["group"] = v.group;
  j["metric"] = v.metric;
  j["duration"] = Number(v.duration);
  j["level"] = v.level;
  j["score"] = Number(v.score);
  j["digest"] = U64Text(v.digest);
  j["message"] = v.message;
  j["meta"] = v.meta;
  if (!v.action.empty()) j["action"] = v.action;
  if (v.alert != 0) j["alert"] = v.alert;
  if (v.internal) j["internal"] = true;
  if (v.resolved) j["resolved"] = true;
  return j;
}

Json ToJSON(const Query& v) {
  Json j;
  j["id"] = U64Text(v.id);
  j["created"] = v.created;
  j["type"] = v.type;
  j["digest"] = v.digest;
  if (v.tags.empty()) {
    j["tags"] = nullptr;
  } else {
    Json t = Json::object();
    // The keys come out ascending from the map, but each value list keeps its own order.
    for (const auto& [k, vals] : v.tags) t[k] = vals;
    j["tags"] = t;
  }
  return j;
}

Json ToJSON(const RuleResult& v) {
  Json j;
  j["id"] = v.id;
  if (!v.message.empty()) j["message"] = v.message;
  return j;
}

Json ToJSON(const ExplainError& v) {
  Json j;
  j["code"] = v.code;
  j["codeStr"] = v.codeStr;
  j["message"] = v.message;
  return j;
}

Json ToJSON(const QuerySample& v) {
  Json j;
  j["query"] = U64Text(v.Query);
  j["db"] = v.Database;
  j["user"] = v.User;
  j["origin"] = v.Origin;
  j["applicationName"] = v.ApplicationName;
  j["host"] = v.Host;
  j["ts"] = v.Ts;
  j["latency"] = Number(v.Latency);
  j["text"] = Bytes(v.Text);
  j["truncated"] = v.Truncated;
  if (!v.SampleError.empty()) j["sampleerror"] = v.SampleError;
  if (v.SampleWarnings != 0) j["samplewarnings"] = v.SampleWarnings;
  // Plan is a plain nlohmann::json, whose objects sort their keys. Dumping with replace turns
  // invalid UTF-8 into U+FFFD, so re-parsing into ordered_json does not throw, and the keys stay
  // ascending.
  if (!v.Plan.is_null()) j["plan"] = Json::parse(v.Plan.dump(-1, ' ', false, Json::error_handler_t::replace));
  j["FailedRules"] = ListJSON(v.FailedRules);
  if (v.explainError) j["explainError"] = ToJSON(*v.explainError);
  if (!v.ConnectionId.empty()) j["connectionId"] = v.ConnectionId;
  if (!v.TextEmptyReason.empty()) j["textEmptyReason"] = v.TextEmptyReason;
  return j;
}

absl::StatusOr<std::string> EncodeJSON(const Json& v) {
  // nlohmann would write NaN or infinity as null, so they are caught before dumping.
  if (auto s = CheckNumbers(v); !s.ok()) return s;
  std::string raw;
  try {
    // Indent -1 gives compact output. The replace handler writes invalid UTF-8 as U+FFFD instead
    // of throwing; any other exception becomes an invalid-argument status.
    raw = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(std::string("json: ") + e.what());
  }
  // These characters can occur only inside strings, so escaping them in the
  // whole text is safe; it keeps the JSON inert when embedded in HTML.
  std::string out;
  // The extra sixteenth leaves room for escapes, each of which grows one byte to six.
  out.reserve(raw.size() + raw.size() / 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      // U+2028 and U+2029 end lines in JavaScript.
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // The check above needs all three bytes present before reading them; skipping two more bytes
      // consumes the whole sequence.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace zq::api_client

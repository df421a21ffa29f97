/*
 * Sends the agent's calls to the web API. Each service method builds a path and a JSON body and
 * hands them to Client::makeRequest. makeRequest encodes and gzips the body, builds the request
 * against the shared base address, sends it with redirects refused, and turns the outcome into a
 * CallResult; when the caller passes an AnswerHolder, it also gives the answer's first JSON value
 * to that holder. The base address sits behind baseMu and is read again for each request, so
 * SetBaseURL takes effect on the next call. Each client counts its requests, and the bytes it
 * sends per path group, under its own mutex, while NewClient keeps every client in a process-wide
 * list so the free GetStats can sum them all.
 */
#include "api-client/client.h"

#include <cctype>
#include <sstream>

#include "absl/status/statusor.h"
#include "api-client/gzip.h"
#include "log/log.h"
#include "xnet/netsetup.h"
#include "xnet/proxy/url.h"
#include "xnet/quote.h"

namespace zq::api_client {
namespace {

using namespace std::chrono_literals;

// baseMu guards baseURL; SetBaseURL writes it and BaseURL copies it out, so a request never holds
// the lock while it is sent.
std::mutex baseMu;
std::string baseURL;

// Guards the list behind Clients(); nothing here removes an entry, so every client from NewClient
// stays counted until exit.
std::mutex clientsMu;
std::vector<std::shared_ptr<Client>>& Clients() {
  static std::vector<std::shared_ptr<Client>> clients;
  return clients;
}

// Leaves unreserved bytes as they are, turns a blank into '+' and writes any other byte as %XX in
// upper-case hex, one byte at a time, so multibyte UTF-8 becomes several escapes; for example
// "1&2" gives "1%262".
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Accepts only non-empty strings of HTTP token characters; "BAD METHOD" fails on its blank.
bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (!std::isalnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The traffic group: the path's first segment, or "_".
std::string Group(std::string_view path) {
  // "/hosts/7/agents" gives "hosts" and "/queries?x=1" gives "queries"; "", "q" and "/" all fall
  // back to "_".
  if (!path.starts_with("/")) return "_";
  std::string_view rest = path.substr(1);
  std::string_view seg = rest.substr(0, rest.find_first_of("/?"));
  return seg.empty() ? "_" : std::string(seg);
}

const char* JsonKind(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_string()) return "string";
  return "null";
}

// Decodes a JSON object of texts (null values become empty texts).
absl::Status DecodeTexts(const nlohmann::json& v, std::map<std::string, std::string>* out) {
  // A JSON null leaves *out untouched and succeeds; an array, for example, fails with "cannot
  // unmarshal array".
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_object()) {
    return absl::InvalidArgumentError(std::string("json: cannot unmarshal ") + JsonKind(v) +
                                      " into a value of type object of texts");
  }
  for (const auto& [k, e] : v.items()) {
    if (e.is_null()) {
      (*out)[k];
      continue;
    }
    if (!e.is_string()) {
      return absl::InvalidArgumentError(std::string("json: cannot unmarshal ") + JsonKind(e) + " into the text " +
                                        xnet::Quote(k));
    }
    (*out)[k] = e.get<std::string>();
  }
  return absl::OkStatus();
}

// Keeps at most the first 50 bytes and replaces every byte outside printable ASCII with '.', so
// "payload\n\x01with" starts as "payload..with".
std::string Printable(std::string_view body) {
  std::string s(body.substr(0, 50));
  for (char& c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) c = '.';
  }
  return s;
}

// The request's body: the JSON text, gzipped when the client packs; nullopt
// when the call has none.
absl::StatusOr<std::optional<std::string>> EncodeBody(const Json* body, bool gzip, int level) {
  // With no body the payload is nullopt, so RequestFor adds no Content-Encoding and the stats
  // count 0 bytes.
  if (body == nullptr) return std::optional<std::string>();
  auto text = EncodeJSON(*body);
  if (!text.ok()) return text.status();
  if (!gzip) return std::optional<std::string>(std::move(*text));
  auto packed = Gzip(*text, level);
  if (!packed.ok()) return packed.status();
  return std::optional<std::string>(std::move(*packed));
}

absl::StatusOr<xnet::Request> RequestFor(const std::string& method, const std::string& path,
                                         const std::map<std::string, std::string>& query,
                                         const std::map<std::string, std::string>& headers, bool gzip,
                                         std::optional<std::string> payload) {
  xnet::Request req;
  req.method = method;
  // With base ".../api", path "/q" and query {b:"x y", a:"1&2"} this gives
  // ".../api/v2/q?a=1%262&b=x+y"; an empty query adds no '?'.
  req.url = BaseURL() + "/" + "v2" + path + (query.empty() ? "" : "?" + EncodeQuery(query));
  req.maxBody = kMaxAnswerBody;
  // The method is checked before the URL is parsed, so a bad method reports that error even when
  // the base is also bad.
  if (!ValidMethod(method)) return absl::InvalidArgumentError("net/http: invalid method " + xnet::Quote(method));
  if (auto u = xnet::proxy::ParseURL(req.url); !u.ok()) return u.status();
  // The client's headers come first in ascending name order; Content-Type is added even when there
  // is no body.
  for (const auto& [k, v] : headers) req.headers.emplace_back(k, v);
  req.headers.emplace_back("Content-Type", "application/json");
  if (payload && gzip) req.headers.emplace_back("Content-Encoding", "gzip");
  req.body = std::move(payload);
  return req;
}

// Redirects are refused; the whole call is bounded.
xnet::Result Send(xnet::Request req) {
  // The redirect callback fails every redirect, so the new Location is never requested.
  xnet::Client http(xnet::DefaultTransport(), xnet::kClientTimeout, [](const xnet::Request&, int) {
    return absl::FailedPreconditionError("api-client does not follow HTTP redirects");
  });
  return http.Do(std::move(req));
}

// The call's error: the transport's, no answer at all, or a status past 299.
absl::Status CallStatus(const xnet::Result& r, uint64_t sent) {
  // Checks run in order: a transport error first, then a missing response, then any status past
  // 299. The byte count in the message is the size after gzip, and the token never appears in it.
  if (!r.error.ok()) return r.error;
  if (!r.response) return absl::UnavailableError("HTTP nil response");
  if (r.response->statusCode > 299) {
    return absl::UnavailableError("HTTP Status Code: " + r.response->status + " [sending " + std::to_string(sent) +
                                  " bytes]");
  }
  return absl::OkStatus();
}

// Hands the answer's first JSON value to the holder; what follows it is not read.
absl::Status ReadAnswer(const xnet::Response& response, const Client::AnswerHolder& holder) {
  const std::string& b = response.body;
  // A truncated body is refused before any parsing, so a holder never sees a partial value.
  if (response.bodyTruncated) {
    return absl::ResourceExhaustedError("answer body larger than " + std::to_string(kMaxAnswerBody) + " bytes");
  }
  // makeRequest skips this function when Content-Length is 0, so an error here means a body that
  // is announced but blank; a length of -1, such as a chunked body, counts as no answer.
  if (b.find_first_not_of(" \t\r\n") == std::string::npos) {
    // An empty answer of unannounced length is no answer, not an error.
    if (response.contentLength != -1) return absl::InvalidArgumentError("unexpected EOF");
    return absl::OkStatus();
  }
  // Stream extraction reads one JSON value and stops, so "{...} trailing" decodes cleanly; a
  // holder's own error is returned as it is.
  std::istringstream in(b);
  nlohmann::json v;
  try {
    in >> v;
    return holder(v);
  } catch (const nlohmann::json::exception& e) {
    return absl::InvalidArgumentError(std::string("json: ") + e.what());
  }
}

// An answer nobody asked for is worth a warning.
void WarnUnasked(Logger& log, const std::string& method, const std::string& path, const xnet::Response& response) {
  // Logs the full body length next to the shortened text, so "ok" shows as payload[2] "ok".
  std::string shown = xnet::Quote(Printable(response.body));
  auto length = response.bodyBytes;
  log.Warnf("{} {} unexpected payload[{}] {}", fmt::make_format_args(method, path, length, shown));
}

}  // namespace

void ProcessLogger::Warnf(fmt::string_view format, fmt::format_args args) {
  // The text is formatted first and then passed as an argument, so braces inside it are not read
  // as format fields.
  log::Warnf("{}", fmt::vformat(format, args));
}

void SetBaseURL(std::string url) {
  std::lock_guard l(baseMu);
  baseURL = std::move(url);
}

std::string BaseURL() {
  std::lock_guard l(baseMu);
  return baseURL;
}

// std::map iterates in ascending key order, so {b, a} encodes as "a=...&b=..."; an empty map gives
// "".
std::string EncodeQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

// The default headers live in the public Headers map and are copied into every request by
// RequestFor, so a change to them applies to later calls.
Client::Client(std::string token) : token_(std::move(token)) {
  Headers["Accept"] = "application/json";
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  Headers["Authorization"] = "Bearer " + token_;
  Headers["User-Agent"] = std::string("orvelle-api-client/") + kLibraryVersion;
}

// Only clients made here are added to the list, so a Client built directly is left out of the
// global GetStats.
std::shared_ptr<Client> NewClient(const std::string& token) {
  auto c = std::make_shared<Client>(token);
  std::lock_guard l(clientsMu);
  Clients().push_back(c);
  return c;
}

CallResult Client::makeRequest(const std::string& method, const std::string& path,
                               const std::map<std::string, std::string>& query, const Json* body,
                               AnswerHolder* answer) {
  CallResult out;
  // In read-only mode only GET and HEAD go out. Other methods get a local 200 with no error, and
  // they are neither counted nor decoded.
  if (readOnly_ && method != "GET" && method != "HEAD") {
    out.response = ApiResponse{200, "200 OK", {}};  // a dry run's writes are answered here, never sent
    return out;
  }
  auto payload = EncodeBody(body, gzipEnabled_, compressionLevel_);
  if (!payload.ok()) {
    out.error = payload.status();
    return out;
  }
  // sent is the body size after gzip, or 0 without a body; both the stats and the status error use
  // it.
  const uint64_t sent = *payload ? (*payload)->size() : 0;
  auto req = RequestFor(method, path, query, Headers, gzipEnabled_, std::move(*payload));
  if (!req.ok()) {
    out.error = req.status();
    return out;
  }
  xnet::Result r = Send(std::move(*req));
  out.error = CallStatus(r, sent);
  // The response is kept even when the call failed, so a 302 or a 500 still returns its
  // ApiResponse.
  if (r.response) out.response = ApiResponse{r.response->statusCode, r.response->status, r.response->headers};
  // Decoding needs a holder and an answer, skips HEAD, and skips a Content-Length of 0; an unknown
  // length (-1) is still read.
  const bool decoded = answer != nullptr && r.response && r.response->contentLength != 0 && method != "HEAD";
  if (decoded) {
    absl::Status derr = ReadAnswer(*r.response, *answer);
    // A status error takes precedence over a decoding error.
    if (out.error.ok() && !derr.ok()) out.error = derr;
  }
  // Every request that was built is counted, including failed ones; requests that fail before
  // sending and read-only writes are not.
  CountTraffic(path, sent);
  // A warning is logged only for a successful call whose body went undecoded and was not empty,
  // and only when Log is set; a 204 with no body stays silent.
  if (r.response && out.error.ok() && !decoded && Log && r.response->bodyBytes > 0) {
    WarnUnasked(*Log, method, path, *r.response);
  }
  return out;
}

void Client::CountTraffic(const std::string& path, uint64_t sent) {
  std::lock_guard l(statsMux_);
  ++requestCount_;
  // Only bodies that carry bytes create a group entry, so a GET with no body adds no "_" key.
  if (sent > 0) bytesSent_[Group(path)] += sent;
}

Traffic Client::GetStats() const {
  std::lock_guard l(statsMux_);
  Traffic t;
  t.requests = requestCount_;
  t.byGroup = bytesSent_;
  for (const auto& [g, b] : bytesSent_) t.bytes += b;
  return t;
}

// clientsMu is held while each client's statsMux_ is taken, so the lock order is always list
// first, then client.
Traffic GetStats() {
  std::lock_guard l(clientsMu);
  Traffic sum;
  for (const auto& c : Clients()) {
    Traffic t = c->GetStats();
    sum.requests += t.requests;
    sum.bytes += t.bytes;
    for (const auto& [g, b] : t.byGroup) sum.byGroup[g] += b;
  }
  return sum;
}

CallResult AgentsService::CheckIn(uint64_t host, const std::string& agent, int pid, const std::string& version,
                                  uint32_t started, const std::string& sha, uint32_t ts,
                                  const std::vector<AgentTaskStatus>& tasks) {
  AgentStatus s{pid, version, started, sha, ts, tasks};
  Json body = ToJSON(s);
  return c_->makeRequest("POST", fmt::format("/hosts/{}/agents/{}/checkin", host, agent), {}, &body, nullptr);
}

CallResult AgentsService::PublishFeatures(uint64_t host, const std::string& agent,
                                          const std::vector<AgentFeature>& features) {
  Json body = ListJSON(features);
  return c_->makeRequest("POST", fmt::format("/hosts/{}/agents/{}/features", host, agent), {}, &body, nullptr);
}

ConfigResult AgentsService::GetConfig(uint64_t host, const std::string& agent) {
  ConfigResult out;
  Json body = Json::object();
  // The holder captures out by reference; this works because makeRequest runs it before returning.
  Client::AnswerHolder holder = [&](const nlohmann::json& v) { return DecodeTexts(v, &out.config); };
  // The GET carries the empty object as its body, and the server records it as "{}".
  CallResult r = c_->makeRequest("GET", fmt::format("/hosts/{}/agents/{}/config", host, agent), {}, &body, &holder);
  out.response = std::move(r.response);
  out.error = r.error;
  return out;
}

CallResult AgentsService::ReportConfig(uint64_t host, const std::string& agent,
                                       const std::map<std::string, ConfigElem>& config) {
  ConfigData data;
  data.Elems = config;
  for (auto& [name, e] : data.Elems) {
    // The value of any sensitive element, or of any element named "secret-...", becomes "secret"
    // unless it is empty or unset; empty values stay "" and unset ones stay null.
    if (e.value && !e.value->empty() && (e.sensitive || name.starts_with("secret-"))) e.value = "secret";
    // A proxy URL may carry a user name and password: those never leave.
    if (name == "proxy-uri" && e.value) e.value = xnet::proxy::RedactURL(*e.value);
  }
  Json body = ToJSON(data);
  std::map<std::string, std::string> dropped;
  // The answer must be null or an object of texts, or the call fails; the decoded map is then
  // discarded.
  Client::AnswerHolder holder = [&](const nlohmann::json& v) { return DecodeTexts(v, &dropped); };
  return c_->makeRequest("PUT", fmt::format("/hosts/{}/agents/{}/config/current?version=1", host, agent), {}, &body,
                         &holder);
}

CallResult AgentsService::SendProfile(uint64_t host, const std::string& agent, const std::string& kind,
                                      std::string_view bytes) {
  Json body = Bytes(bytes);
  return c_->makeRequest("POST", fmt::format("/hosts/{}/agents/{}/profiles/{}", host, agent, kind), {}, &body,
                         nullptr);
}

CallResult EventsService::Create(Event& ev) {
  // This writes into the caller's event, so the caller sees "system" after the call.
  if (ev.group.empty()) ev.group = "system";
  Json body = ToJSON(ev);
  return c_->makeRequest("POST", "/events", {}, &body, nullptr);
}

CallResult QueriesService::BulkCreate(const std::vector<Query>& queries) {
  Json body = ListJSON(queries);
  return c_->makeRequest("PUT", "/queries", {}, &body, nullptr);
}

}  // namespace zq::api_client

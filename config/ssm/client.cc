/*
 * Implements the parameter-store interface with one signed HTTP POST per page of results.
 * GetParametersByPath first makes sure the cached credentials are current through
 * EnsureCredentials. It then builds a JSON body from the path and the optional continuation token,
 * signs it with Sign, sends it, and turns the answer into a ParameterPage. Region and endpoint are
 * fixed when NewDefaultClient builds the client, while credentials are kept in the client between
 * calls.
 */
#include "config/ssm/client.h"

#include <nlohmann/json.hpp>

#include "config/ssm/sigv4.h"
#include "xnet/http.h"
#include "xnet/netsetup.h"
#include "xnet/proxy/url.h"

namespace zq::config::ssm {
namespace {

// Credentials that expire within this margin are resolved again before they are used.
constexpr auto kRefreshBefore = std::chrono::minutes(5);

// The namespace before the last '#' in __type is dropped, so "ns#InvalidSignatureException"
// becomes "InvalidSignatureException". "Message" is read after "message" and wins when both are
// strings. An undecodable body gives "UnknownError: " followed by the status.
std::string ServiceError(int status, const std::string& body) {
  std::string type = "UnknownError", message;
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    if (j.contains("__type") && j["__type"].is_string()) type = j["__type"];
    for (const char* k : {"message", "Message"}) {
      if (j.contains(k) && j[k].is_string()) message = j[k];
    }
  }
  if (auto hash = type.rfind('#'); hash != std::string::npos) type = type.substr(hash + 1);
  return type + ": " + message + " (status code " + std::to_string(status) + ")";
}

}  // namespace

absl::Status Client::EnsureCredentials() {
  const auto now = std::chrono::system_clock::now();
  // Example: with an expiry at 12:10, a call at 12:04 reuses the credentials because 12:05 is
  // later than 12:04, while a call at 12:06 resolves them again. If that resolution fails, the
  // error is returned and creds_ stays as it was.
  if (creds_ && (!creds_->expires || *creds_->expires - kRefreshBefore > now)) return absl::OkStatus();
  auto c = ResolveCredentials();
  if (!c.ok()) return c.status();
  creds_ = std::move(*c);
  return absl::OkStatus();
}

absl::StatusOr<ParameterPage> Client::GetParametersByPath(const std::string& path, const std::string& nextToken) {
  if (auto err = EnsureCredentials(); !err.ok()) return err;
  auto url = xnet::proxy::ParseURL(endpoint_);
  if (!url.ok()) return url.status();
  if (url->scheme != "https" && url->scheme != "http") {
    return absl::InvalidArgumentError("ssm endpoint: unsupported scheme " + url->scheme);
  }
  nlohmann::json body = {{"Path", path}, {"WithDecryption", true}};
  if (!nextToken.empty()) body["NextToken"] = nextToken;

  xnet::Request req;
  req.method = "POST";
  // Only the scheme, host and path of the endpoint are kept, with "/" for an empty path. The same
  // host goes into the Host header, which Sign requires.
  req.url = url->scheme + "://" + url->host + (url->path.empty() ? "/" : url->path);
  req.body = body.dump();
  req.headers = {{"Host", url->host},
                 {"Content-Type", "application/x-amz-json-1.1"},
                 {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}};
  // Signing must come after every header is in place, because Sign signs each header present on
  // the request.
  Sign(req, creds_->creds, {region_, "ssm"}, std::chrono::system_clock::now());

  xnet::Client client(xnet::DefaultTransport(), xnet::kClientTimeout,
                      [](const xnet::Request&, int) { return absl::PermissionDeniedError("redirect refused"); });
  auto r = client.Do(std::move(req));
  if (!r.error.ok()) return r.error;
  if (!r.response) return absl::UnavailableError("unexpected EOF");
  const auto& resp = *r.response;
  if (resp.statusCode != 200) return absl::UnavailableError(ServiceError(resp.statusCode, resp.body));
  if (resp.body.empty()) return absl::UnavailableError("unexpected EOF");
  nlohmann::json j = nlohmann::json::parse(resp.body, nullptr, false);
  if (!j.is_object()) return absl::UnavailableError("ssm: undecodable answer");
  ParameterPage page;
  if (j.contains("Parameters") && j["Parameters"].is_array()) {
    for (const auto& p : j["Parameters"]) {
      // Entries that are not objects are skipped. An entry without a string Name keeps an empty
      // name, and one without a string Value leaves value unset.
      if (!p.is_object()) continue;
      StoredParameter sp;
      if (p.contains("Name") && p["Name"].is_string()) sp.name = p["Name"];
      if (p.contains("Value") && p["Value"].is_string()) sp.value = p["Value"].get<std::string>();
      page.parameters.push_back(std::move(sp));
    }
  }
  // A missing NextToken leaves it empty, which is what ends the callers' paging loops.
  if (j.contains("NextToken") && j["NextToken"].is_string()) page.nextToken = j["NextToken"];
  return page;
}

absl::StatusOr<std::unique_ptr<ParameterStore>> NewDefaultClient() {
  auto region = ResolveRegion();
  if (!region.ok()) return region.status();
  return std::unique_ptr<ParameterStore>(std::make_unique<Client>(*region, ResolveEndpoint(*region)));
}

}  // namespace zq::config::ssm

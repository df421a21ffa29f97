/*
 * Finds the credentials, region and endpoint for the parameter-store client by walking fixed
 * chains of environment variables, ini-style files and HTTP metadata endpoints, and returns at the
 * first source that gives a usable answer. ResolveCredentials tries keys in the environment first,
 * then the shared credentials file through IniValue, then the container endpoint, then the
 * instance metadata service. The two remote providers go through Fetch, a short-timeout client
 * that refuses redirects, and FromJSON, which turns the JSON answer into credentials with an
 * optional expiry. Nothing is cached here: every call reads the environment and files again.
 */
#include "config/ssm/chain.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "xnet/http.h"
#include "xnet/netsetup.h"
#include "xnet/proxy/url.h"

namespace zq::config::ssm {
namespace {

// A variable that is unset and one set to the empty string both come back as "", so every caller
// treats them alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Strips only spaces, tabs, CR and LF at both ends, and an all-blank input gives "": " a b \n"
// becomes "a b".
std::string Trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string Profile() {
  std::string p = Env("AWS_PROFILE");
  return p.empty() ? "default" : p;
}

// The override variable wins when it is not empty. Otherwise the relative path is appended to
// HOME, so with HOME unset the result is "/.aws/credentials", a path from the root.
std::string HomeFile(const char* override, const char* rel) {
  std::string p = Env(override);
  if (!p.empty()) return p;
  return Env("HOME") + rel;
}

// Metadata endpoints answer at once or not at all.
absl::StatusOr<std::string> Fetch(const std::string& method, const std::string& url, xnet::Headers headers) {
  // The redirect callback returns an error, so a 3xx answer ends the fetch instead of being
  // followed to another host.
  xnet::Client client(xnet::DefaultTransport(), std::chrono::seconds(2),
                      [](const xnet::Request&, int) { return absl::PermissionDeniedError("redirect refused"); });
  xnet::Request req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  // The answer body is limited to 64 << 10 = 65536 bytes.
  req.maxBody = 64 << 10;
  // A PUT gets an explicit empty body, while a GET leaves the body unset.
  if (method == "PUT") req.body = "";
  auto r = client.Do(req);
  if (!r.error.ok()) return r.error;
  if (!r.response) return absl::UnavailableError("no answer from " + url);
  // Any status other than 200, including other 2xx codes, is an error whose text names only the
  // URL and status, never the body.
  if (r.response->statusCode != 200) {
    return absl::UnavailableError(url + ": status " + std::to_string(r.response->statusCode));
  }
  return r.response->body;
}

std::optional<std::chrono::system_clock::time_point> ParseExpiration(const std::string& text) {
  std::tm tm{};
  // Only the date and the time of day are parsed, and timegm reads the fields as UTC. Anything
  // after the seconds is ignored, so "2099-01-01T00:00:00Z" gives that instant in UTC.
  if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

absl::StatusOr<ResolvedCredentials> FromJSON(const std::string& body, const std::string& provider) {
  // With exceptions off, bad JSON parses to a discarded value that is_object rejects, so a
  // malformed answer becomes the "unexpected answer" error.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("AccessKeyId") || !j.contains("SecretAccessKey")) {
    return absl::UnavailableError(provider + " credentials: unexpected answer");
  }
  // A Code that is present and not "Success" fails even when both keys are there. A missing Code,
  // or one that is not a string, is accepted.
  if (j.contains("Code") && j["Code"].is_string() && j["Code"].get<std::string>() != "Success") {
    return absl::UnavailableError(provider + " credentials: code " + j["Code"].get<std::string>());
  }
  ResolvedCredentials out;
  out.provider = provider;
  out.creds.accessKeyId = j.value("AccessKeyId", "");
  out.creds.secretAccessKey = j.value("SecretAccessKey", "");
  // Token is optional and defaults to "", which Sign reads as "no session token".
  out.creds.sessionToken = j.value("Token", "");
  // A missing or unparsable Expiration leaves expires empty, and the client then treats the
  // credentials as never expiring.
  if (j.contains("Expiration") && j["Expiration"].is_string()) out.expires = ParseExpiration(j["Expiration"]);
  return out;
}

// Plain http only to this host itself: the token header must not cross a
// network in the clear.
bool AllowedFullURI(const std::string& uri) {
  auto u = xnet::proxy::ParseURL(uri);
  if (!u.ok()) return false;
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  const std::string h = u->Hostname();
  return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

absl::StatusOr<ResolvedCredentials> FromContainer() {
  std::string url;
  // The relative URI takes precedence when both variables are set. It skips AllowedFullURI because
  // its host is fixed.
  if (auto rel = Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    url = "http://169.254.170.2" + rel;
  } else if (auto full = Env("AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
    if (!AllowedFullURI(full)) {
      return absl::InvalidArgumentError("container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI must be https "
                                        "or http to a loopback address");
    }
    url = full;
  }
  xnet::Headers h;
  // The token is sent as the Authorization header exactly as given, and only after a full URI has
  // passed the scheme and host check.
  if (auto tok = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN"); !tok.empty()) h.emplace_back("Authorization", tok);
  auto body = Fetch("GET", url, h);
  if (!body.ok()) return body.status();
  return FromJSON(*body, "container");
}

absl::StatusOr<ResolvedCredentials> FromInstanceMetadata() {
  std::string base = Env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = "http://169.254.169.254";
  while (!base.empty() && base.back() == '/') base.pop_back();
  xnet::Headers h;
  auto token = Fetch("PUT", base + "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}});
  // A failed token PUT is not an error: the following GETs simply go out without the token header.
  if (token.ok()) h.emplace_back("X-aws-ec2-metadata-token", Trim(*token));
  const std::string dir = base + "/latest/meta-data/iam/security-credentials/";
  auto roles = Fetch("GET", dir, h);
  if (!roles.ok()) return roles.status();
  std::string role = Trim(*roles);
  // The role listing may span several lines, and only the first is used: "web-role\nother\n" gives
  // "web-role".
  if (auto nl = role.find('\n'); nl != std::string::npos) role = Trim(role.substr(0, nl));
  if (role.empty()) return absl::UnavailableError("instance metadata: no role");
  auto body = Fetch("GET", dir + role, h);
  if (!body.ok()) return body.status();
  return FromJSON(*body, "imds");
}

}  // namespace

// Scans line by line while tracking the current section, and returns the first trimmed value for
// the key in the wanted section. Lines starting with '#' or ';' are skipped, and so are lines
// without '='. "key=" gives "", while an unreadable file or a missing key gives nullopt. Example:
// "[profile ops]\nregion=ap-south-1" with section "profile ops" and key "region" gives
// "ap-south-1".
std::optional<std::string> IniValue(const std::string& path, const std::string& section, const std::string& key) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line, current;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = Trim(line.substr(1, line.size() - 2));
      continue;
    }
    if (current != section) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (Trim(line.substr(0, eq)) == key) return Trim(line.substr(eq + 1));
  }
  return std::nullopt;
}

absl::StatusOr<ResolvedCredentials> ResolveCredentials() {
  std::string id = Env("AWS_ACCESS_KEY_ID");
  if (id.empty()) id = Env("AWS_ACCESS_KEY");
  std::string secret = Env("AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) secret = Env("AWS_SECRET_KEY");
  // The key and the secret must both be non-empty, or the environment step is skipped. The session
  // token is taken even when it is empty.
  if (!id.empty() && !secret.empty()) {
    return ResolvedCredentials{{id, secret, Env("AWS_SESSION_TOKEN")}, "env", std::nullopt};
  }
  const std::string file = HomeFile("AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials");
  const std::string profile = Profile();
  auto fid = IniValue(file, profile, "aws_access_key_id");
  auto fsecret = IniValue(file, profile, "aws_secret_access_key");
  // A profile with an empty key or secret falls through to the next provider instead of failing.
  if (fid && fsecret && !fid->empty() && !fsecret->empty()) {
    return ResolvedCredentials{
        {*fid, *fsecret, IniValue(file, profile, "aws_session_token").value_or("")}, "shared-file", std::nullopt};
  }
  // Once either container variable is set, its result is returned as it is, success or failure,
  // and instance metadata is not tried.
  if (!Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() || !Env("AWS_CONTAINER_CREDENTIALS_FULL_URI").empty()) {
    return FromContainer();
  }
  // Only the exact string "true" disables this step. An instance-metadata failure is dropped and
  // turns into the generic no-provider error below.
  if (Env("AWS_EC2_METADATA_DISABLED") != "true") {
    auto imds = FromInstanceMetadata();
    if (imds.ok()) return imds;
  }
  return absl::UnauthenticatedError("NoCredentialProviders: no valid providers in chain");
}

absl::StatusOr<std::string> ResolveRegion() {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (auto r = Env(name); !r.empty()) return r;
  }
  const std::string profile = Profile();
  const std::string file = HomeFile("AWS_CONFIG_FILE", "/.aws/config");
  // Non-default profiles are read from a "[profile NAME]" section of the configuration file, while
  // the credentials file uses the bare profile name.
  const std::string section = profile == "default" ? "default" : "profile " + profile;
  if (auto r = IniValue(file, section, "region"); r && !r->empty()) return *r;
  return absl::InvalidArgumentError("MissingRegion: could not find region configuration");
}

std::string ResolveEndpoint(const std::string& region) {
  for (const char* name : {"AWS_ENDPOINT_URL_SSM", "AWS_ENDPOINT_URL"}) {
    if (auto e = Env(name); !e.empty()) return e;
  }
  const bool china = region.rfind("cn-", 0) == 0;
  return "https://ssm." + region + (china ? ".amazonaws.com.cn" : ".amazonaws.com");
}

}  // namespace zq::config::ssm

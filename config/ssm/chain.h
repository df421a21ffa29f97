// Where the parameter-store client finds its keys, region and endpoint, as
// AWS tools do (first match wins):
//
// Credentials:
//   1. AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY), AWS_SECRET_ACCESS_KEY (or
//      AWS_SECRET_KEY), AWS_SESSION_TOKEN;
//   2. the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else
//      ~/.aws/credentials), profile AWS_PROFILE or "default";
//   3. the container endpoint: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI under
//      http://169.254.170.2, or AWS_CONTAINER_CREDENTIALS_FULL_URI (https,
//      or http to a loopback address only), with
//      AWS_CONTAINER_AUTHORIZATION_TOKEN as its Authorization header;
//   4. the instance metadata service (IMDSv2 token, then v1), unless
//      AWS_EC2_METADATA_DISABLED is "true"; its address may be moved with
//      AWS_EC2_METADATA_SERVICE_ENDPOINT.
// Region: AWS_REGION, AWS_DEFAULT_REGION, then "region" of the profile in
// the shared configuration file (AWS_CONFIG_FILE, else ~/.aws/config).
// Endpoint: AWS_ENDPOINT_URL_SSM, AWS_ENDPOINT_URL, else
// https://ssm.<region>.amazonaws.com.
//
// No error text carries a secret key or token.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "config/ssm/sigv4.h"

namespace zq::config::ssm {

struct ResolvedCredentials {
  Credentials creds;
  std::string provider;  // "env", "shared-file", "container", "imds"
  // Remote credentials expire; long-term keys do not.
  std::optional<std::chrono::system_clock::time_point> expires;
};

absl::StatusOr<ResolvedCredentials> ResolveCredentials();
absl::StatusOr<std::string> ResolveRegion();
std::string ResolveEndpoint(const std::string& region);

// One [section] key of an ini-style file; nullopt when absent.
std::optional<std::string> IniValue(const std::string& path, const std::string& section, const std::string& key);

}  // namespace zq::config::ssm

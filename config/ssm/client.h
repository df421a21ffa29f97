// The AWS Systems Manager Parameter Store client behind the option set's
// parameter-store-prefix: GetParametersByPath over the agent's HTTP
// transport, signed with Signature Version 4.
//
// Contract:
// - NewDefaultClient resolves the region and endpoint (chain.h) and fails
//   only without a region; credentials are resolved at the first call and
//   again when remote ones are about to expire.
// - GetParametersByPath: one call, with decryption, not recursive. A
//   service error reads "<ErrorType>: <message> (status code N)"; an answer
//   without body "unexpected EOF". Redirects are refused.
// - Used on the start-up task only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "config/parameter_store.h"
#include "config/ssm/chain.h"

namespace zq::config::ssm {

class Client final : public ParameterStore {
 public:
  Client(std::string region, std::string endpoint) : region_(std::move(region)), endpoint_(std::move(endpoint)) {}

  absl::StatusOr<ParameterPage> GetParametersByPath(const std::string& path, const std::string& nextToken) override;

  const std::string& region() const { return region_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  absl::Status EnsureCredentials();

  std::string region_;
  std::string endpoint_;
  std::optional<ResolvedCredentials> creds_;
};

// A client with the default credential, region and endpoint chain.
absl::StatusOr<std::unique_ptr<ParameterStore>> NewDefaultClient();

}  // namespace zq::config::ssm

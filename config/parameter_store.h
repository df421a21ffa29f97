// The option set's view of a parameter store: one paged read of the
// parameters under a path. The AWS Systems Manager client (config/ssm)
// implements it; tests may hand in their own through the option set.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace zq::config {

struct StoredParameter {
  std::string name;
  std::optional<std::string> value;
};

struct ParameterPage {
  std::vector<StoredParameter> parameters;
  std::string nextToken;  // "" on the last page
};

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // One call: the parameters directly under path (not recursive), values
  // decrypted. nextToken is "" for the first page.
  virtual absl::StatusOr<ParameterPage> GetParametersByPath(const std::string& path,
                                                           const std::string& nextToken) = 0;
};

// Makes the store client; an error ends the parse with it.
using ParameterStoreFactory = std::function<absl::StatusOr<std::unique_ptr<ParameterStore>>()>;

}  // namespace zq::config

// The AWS Systems Manager Parameter Store client behind the option set's
// parameter-store-prefix.
#pragma once

#include <memory>

#include "absl/status/statusor.h"
#include "config/parameter_store.h"

namespace zq::config::ssm {

// A client with the default credential and region chain.
absl::StatusOr<std::unique_ptr<ParameterStore>> NewDefaultClient();

}  // namespace zq::config::ssm

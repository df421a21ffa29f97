#include "config/ssm/client.h"

namespace zq::config::ssm {

absl::StatusOr<std::unique_ptr<ParameterStore>> NewDefaultClient() {
  return absl::UnavailableError("failed to create ssm client");
}

}  // namespace zq::config::ssm

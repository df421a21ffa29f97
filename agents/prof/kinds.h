// The profiles other than cpu, written on demand, and the switching of
// their sampling.
#pragma once

#include <string>

#include "absl/status/statusor.h"

namespace zq::agents::prof {

// The kind's current profile, gzipped profile.proto.
absl::StatusOr<std::string> WriteProfile(const std::string& kind);

// Sets the kind's sampling for its lifetime: "heap" one sample per 4096
// bytes, the previous rate restored afterwards; "block" rate 10 and
// "mutex" fraction 10, both 0 afterwards. Other kinds sample nothing.
class SamplingScope {
 public:
  explicit SamplingScope(const std::string& kind);
  ~SamplingScope();
  SamplingScope(const SamplingScope&) = delete;
  SamplingScope& operator=(const SamplingScope&) = delete;

 private:
  std::string kind_;
  long previous_ = 0;
};

}  // namespace zq::agents::prof

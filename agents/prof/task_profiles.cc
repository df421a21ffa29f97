#include "agents/prof/task_profiles.h"

namespace zq::agents::prof {

long SetBlockProfileRate(long) { return 0; }
long SetMutexProfileFraction(long) { return 0; }
absl::StatusOr<std::string> WriteBlockProfile() { return absl::UnimplementedError("block"); }
absl::StatusOr<std::string> WriteMutexProfile() { return absl::UnimplementedError("mutex"); }
absl::StatusOr<std::string> WriteTaskStacksProfile() { return absl::UnimplementedError("goroutine"); }
absl::StatusOr<std::string> WriteThreadCreateProfile() { return absl::UnimplementedError("threadcreate"); }

}  // namespace zq::agents::prof

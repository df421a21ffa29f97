// Whether the supervisor started this process: it sets "__ZQ_SUPERVISOR"
// in the environment (and then no lock file is taken).
#pragma once

namespace zq::agents::sys {

// Read at every call; the first call writes a debug line with the result.
bool IsSupervisorChild();

}  // namespace zq::agents::sys

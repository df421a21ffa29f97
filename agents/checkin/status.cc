/*
 * Turns a recorded status into its stored form, looking only at the previous stored status.
 */
#include "agents/checkin/status.h"

namespace zq::agents::checkin {

std::string StoredStatus(std::string_view previous, std::string_view status) {
  if (status != kExited) return std::string(status);
  // "Started" and an earlier "ExitedOK" count as doing well.
  if (previous.empty() || previous == kOK || previous == kStarted || previous == kExitedOK) {
    return std::string(kExitedOK);
  }
  if (previous == kWarn || previous == kExitedWarn) return std::string(kExitedWarn);
  return std::string(kExited);
}

}  // namespace zq::agents::checkin

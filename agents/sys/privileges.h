// Whether this process may capture packets itself.
//
// Level 0 always may; an effective user id of 0 always may; level 2 asks for
// CAP_NET_RAW in the effective capability set ("CapEff:" of the process's
// status file). Any other level may not.
#pragma once

#include <string>
#include <string_view>

namespace zq::agents::sys {

bool CurrentProcessHasPrivileges(int level);

// The same with the effective user id and the status file given, for tests.
bool HasPrivileges(int level, unsigned euid, const std::string& status_path);

// Whether a status file text holds a decodable "CapEff:" line with
// CAP_NET_RAW (bit 13) set; the first decodable line decides.
bool StatusHasNetRaw(std::string_view status);

}  // namespace zq::agents::sys

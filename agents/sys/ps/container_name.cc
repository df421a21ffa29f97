/*
 * Works out a container name for a process from /proc data. GetContainerName first reads the
 * process's environ and takes a 12-hex-digit HOSTNAME as "HN=...". Failing that, it reads the
 * cgroup file and looks for a Docker devices line (64 hex digits, first 12 kept), then an LXC
 * devices line whose id comes before "/system.slice/". DevicesLineRest finds the line for both
 * cgroup cases. MakeLocalHostNames builds the names refused as LXC ids.
 */
#include "agents/sys/ps/container_name.h"

#include <unistd.h>

#include "agents/sys/ps/read_file.h"
#include "agents/sys/text.h"

namespace zq::agents::sys::ps {
namespace {

bool IsHex(std::string_view s) { return IsHexDigits(s); }

// The rest of the line after the first occurrence of marker, when the
// occurrence is not at the very start, is preceded on its line by a decimal
// hierarchy number above 0, and is followed by a line feed.
std::optional<std::string_view> DevicesLineRest(std::string_view text, std::string_view marker) {
  // Only the first occurrence is examined; a later line with the same marker is never searched
  // for.
  size_t at = text.find(marker);
  // At position 0 there is no room for the hierarchy number before the marker.
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  // rfind from the marker finds the line feed ending the previous line; none means the marker sits
  // on the first line.
  size_t line_start = text.rfind('\n', at);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::string_view number = text.substr(line_start, at - line_start);
  // The prefix must be 1 to 18 decimal digits, at least one of them non-zero. So "4" and "012"
  // pass, while "0", "x" and "" fail.
  bool digits = !number.empty() && number.size() <= 18;
  bool non_zero = false;
  for (char c : number) {
    digits = digits && c >= '0' && c <= '9';
    non_zero = non_zero || c != '0';
  }
  if (!digits || !non_zero) return std::nullopt;
  size_t from = at + marker.size();
  size_t eol = text.find('\n', from);
  // A last line without a line feed gives nothing, even when its id is complete.
  if (eol == std::string_view::npos) return std::nullopt;
  return text.substr(from, eol - from);
}

}  // namespace

std::set<std::string> MakeLocalHostNames() {
  // The empty string is a member, so an id that trims to nothing is refused.
  std::set<std::string> names = {"",
                                 "localhost",
                                 "localhost.localdomain",
                                 "127.0.0.1",
                                 "localhost6",
                                 "localhost6.localdomain6",
                                 "ip6-localhost",
                                 "ip6-loopback",
                                 "ip6-localnet",
                                 "ip6-mcastprefix",
                                 "ip6-allnodes",
                                 "ip6-allrouters"};
  char host[256] = {};
  // Passing one byte less than the buffer keeps the zeroed last byte as a terminator, even if the
  // name is cut short.
  if (::gethostname(host, sizeof host - 1) == 0) {
    names.insert(ToLower(TrimSpace(host)));
  }
  return names;
}

std::optional<std::string> ContainerNameFromEnviron(std::string_view environ) {
  size_t pos = 0;
  while (pos < environ.size()) {
    size_t end = environ.find('\0', pos);
    // A final entry without a NUL still counts and runs to the end of the text.
    if (end == std::string_view::npos) end = environ.size();
    std::string_view entry = environ.substr(pos, end - pos);
    // Stepping past the NUL; when end was the text size, pos passes it and the loop stops.
    pos = end + 1;
    if (!entry.starts_with("HOSTNAME=")) continue;
    // Drops the 9-character "HOSTNAME=" prefix and trims spaces around the value.
    std::string_view value = TrimSpace(entry.substr(9));
    if (value.size() == 12 && IsHex(value)) return "HN=" + ToLower(value);
    // The first HOSTNAME entry decides: a value that is not 12 hex digits gives nothing, and later
    // entries are not looked at.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> ContainerNameFromCgroup(std::string_view cgroup,
                                                   const std::set<std::string>& local_host_names) {
  if (auto id = DevicesLineRest(cgroup, ":devices:/docker/")) {
    // E.g. a 64-digit id starting "0123456789ab" gives "HN=0123456789ab". A wrong length or
    // non-hex id falls through to the LXC line.
    if (id->size() == 64 && IsHex(*id)) return "HN=" + ToLower(id->substr(0, 12));
  }
  auto rest = DevicesLineRest(cgroup, ":devices:/lxc/");
  if (!rest) return std::nullopt;
  size_t slash = rest->find('/');
  // The id must be non-empty and followed by "/system.slice/"; "/lxc//..." and
  // "/lxc/db1/user.slice/..." are refused.
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  if (!rest->substr(slash).starts_with("/system.slice/")) return std::nullopt;
  std::string_view id = TrimSpace(rest->substr(0, slash));
  // Ids containing '@', '=', ':' or ',' give no name.
  if (id.find_first_of("@=:,") != std::string_view::npos) return std::nullopt;
  // Compared in lower case, so "MyHost" matches "myhost"; the returned id keeps its own case.
  if (local_host_names.count(ToLower(id)) != 0) return std::nullopt;
  return "LX=" + std::string(id);
}

std::optional<std::string> GetContainerName(const ProcFs& proc, ns_pid pid,
                                            const std::set<std::string>& local_host_names) {
  // An unreadable environ, or one that gives no name, leaves the decision to the cgroup file.
  if (auto environ = ReadWholeFile(proc.PidPath(pid, "environ"))) {
    if (auto name = ContainerNameFromEnviron(*environ)) return name;
  }
  auto cgroup = ReadWholeFile(proc.PidPath(pid, "cgroup"));
  if (!cgroup) return std::nullopt;
  return ContainerNameFromCgroup(*cgroup, local_host_names);
}

}  // namespace zq::agents::sys::ps

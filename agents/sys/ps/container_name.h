// The container name of a process, from its environment or its cgroup
// lines: "HN=" + 12 lower-case hex digits for Docker (the container's host
// name or the start of its id), "LX=" + the id for LXC.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/sys/ps/proc_fs.h"

namespace zq::agents::sys::ps {

// Texts that are never taken as an LXC container id: the usual local host
// names and, when it can be read, this machine's host name (trimmed, lower
// case).
std::set<std::string> MakeLocalHostNames();

// From the NUL-separated environment: the first "HOSTNAME=" entry decides.
std::optional<std::string> ContainerNameFromEnviron(std::string_view environ);

// From the text of a cgroup file: the Docker devices line, else the LXC one.
std::optional<std::string> ContainerNameFromCgroup(std::string_view cgroup,
                                                   const std::set<std::string>& local_host_names);

// Environment first, then "<pid>/cgroup". No name when neither gives one or
// the cgroup file cannot be read.
std::optional<std::string> GetContainerName(const ProcFs& proc, ns_pid pid,
                                            const std::set<std::string>& local_host_names);

}  // namespace zq::agents::sys::ps

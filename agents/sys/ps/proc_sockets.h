// The TCP sockets a process listens on, read from /proc.
//
// "<pid>/net/tcp" and "<pid>/net/tcp6" list every TCP socket of the
// process's network namespace; the descriptor links in "<pid>/fd/" tell
// which of them belong to the process ("socket:[INODE]"). Every failure to
// read is an empty answer, never an error of the agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sys/ps/proc_fs.h"

namespace zq::agents::sys::ps {

// One row of a /proc/net/tcp file: its blank-separated fields (at least 10).
using SocketRow = std::vector<std::string>;

// The rows of one file, the header line left out. Malformed lines are
// skipped with a warning; a file that cannot be opened gives no rows.
std::vector<SocketRow> GetSocketsData(const std::string& path);

// The same over a file's text; path names it in warnings.
std::vector<SocketRow> ParseSocketsData(std::string_view data, const std::string& path);

// The rows of "<pid>/net/tcp" followed by those of "<pid>/net/tcp6".
std::vector<SocketRow> GetProcessSocketData(const ProcFs& proc, ns_pid pid);

// The link targets of the process's descriptors, in ascending order of the
// descriptor names; unreadable links are skipped.
std::vector<std::string> GetOpenFiles(const ProcFs& proc, ns_pid pid);

// The inode of a descriptor link "socket:[INODE]", or nullopt.
std::optional<std::string> SocketInode(std::string_view link);

// A /proc address field "HEXADDR:HEXPORT" as an address text: "a.b.c.d:port"
// or "[v6]:port". The address bytes are stored in host (little-endian) order
// per 32-bit group, so each group of four is reversed.
std::optional<std::string> ParseAddrFromProc(std::string_view field);

// The address texts of the process's listening sockets, in descriptor order.
std::vector<std::string> GetListenSockets(const ProcFs& proc, ns_pid pid);

}  // namespace zq::agents::sys::ps

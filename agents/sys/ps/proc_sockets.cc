/*
 * Reads a process's TCP sockets from a /proc-style tree and reports the local addresses it listens
 * on. GetListenSockets drives the path: GetProcessSocketData reads the net/tcp and net/tcp6 tables
 * through GetSocketsData and ParseSocketsData, and only rows whose state field is "0A" are kept.
 * GetOpenFiles then lists descriptor link targets in sorted name order, SocketInode takes the
 * inode out of each "socket:[N]" link, and the one row whose inode field equals it goes through
 * ParseAddrFromProc. Field positions are fixed: 1 is the local address, 3 the state, 9 the inode.
 * Nothing is kept between calls; each call reads the files afresh.
 */
#include "agents/sys/ps/proc_sockets.h"

#include <arpa/inet.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agents/sys/ps/read_file.h"
#include "xnet/quote.h"
#include "log/log.h"
#include "agents/sys/text.h"

namespace zq::agents::sys::ps {
namespace {


// True when every field is "0", and also for an empty vector, since all_of over nothing is true;
// this lets blank lines and lines like "0 0" be dropped without a warning.
bool AllZero(const std::vector<std::string>& fields) {
  return std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return f == "0"; });
}

// The value 0 to 15 of a hex digit in either case, or -1, which every caller treats as a reject.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes an even-length hex text into bytes.
bool DecodeHex(std::string_view hex, unsigned char* out, size_t n) {
  // The length must be exactly two characters per byte, so "0100007F00" asked for 4 bytes is
  // refused.
  if (hex.size() != 2 * n) return false;
  for (size_t i = 0; i < n; i++) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // High nibble first: "7F" gives 7 << 4 | 15 = 127.
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

// A missing or unreadable file is logged only at debug level and gives no rows; errno still holds
// the read's failure because ReadWholeFile restores it before returning.
std::vector<SocketRow> GetSocketsData(const std::string& path) {
  std::optional<std::string> data = ReadWholeFile(path);
  if (!data) {
    log::Debugf("Warning: unable to open {} : {}", path, std::strerror(errno));
    return {};
  }
  return ParseSocketsData(*data, path);
}

std::vector<SocketRow> ParseSocketsData(std::string_view data, const std::string& path) {
  std::vector<SocketRow> rows;
  std::string_view rest = data;
  // Text with no line feed at all has no complete header, so it yields no rows.
  size_t eol = rest.find('\n');
  if (eol == std::string_view::npos) return rows;
  // The header is kept only to be shown in warnings.
  std::string header(TrimSpace(rest.substr(0, eol)));
  rest.remove_prefix(eol + 1);
  int number = 0;
  // Only lines that end in a line feed count: a row cut by the end of the
  // buffer is not a row.
  while ((eol = rest.find('\n')) != std::string_view::npos) {
    std::string_view raw = rest.substr(0, eol);
    rest.remove_prefix(eol + 1);
    // Data lines are counted from 1 after the header, as they appear in warnings.
    number++;
    std::string_view line = TrimSpace(raw);
    std::vector<std::string> fields;
    for (std::string_view f : Fields(line)) fields.emplace_back(f);
    // Ten fields are the minimum because GetListenSockets reads up to index 9; extra fields are
    // kept.
    if (fields.size() >= 10) {
      rows.push_back(std::move(fields));
      continue;
    }
    // Short lines made only of zeros, and blank lines, are dropped silently; any other short line
    // is warned about and dropped.
    if (fields.size() < 3 && AllZero(fields)) continue;
    log::Warnf("Error parsing {} line {} [{}]->[{}] with header [{}]: ", path, number,
               xnet::Quote(line), Join(fields, " "), xnet::Quote(header));
  }
  return rows;
}

// IPv4 rows come first, then IPv6; a table that cannot be read adds nothing.
std::vector<SocketRow> GetProcessSocketData(const ProcFs& proc, ns_pid pid) {
  std::vector<SocketRow> rows = GetSocketsData(proc.PidPath(pid, "net/tcp"));
  std::vector<SocketRow> rows6 = GetSocketsData(proc.PidPath(pid, "net/tcp6"));
  for (auto& r : rows6) rows.push_back(std::move(r));
  return rows;
}

// The trailing slash in dir lets each descriptor name be appended directly. Names are all
// collected and the directory closed before any link is read.
std::vector<std::string> GetOpenFiles(const ProcFs& proc, ns_pid pid) {
  std::vector<std::string> links;
  std::string dir = proc.PidPath(pid, "fd/");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    log::Warnf("Error opening  {} : {}", dir, std::strerror(errno));
    return links;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // Plain text order, so "10" sorts before "3".
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + name;
    // readlink does not add a NUL and reports the byte count. A count equal to the buffer size may
    // mean truncation, so the buffer doubles and the read repeats: a 200-byte target fills 128,
    // then reads 200 into 256 and is cut to 200.
    std::string target(128, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      // A link that cannot be read, for example a descriptor closed after the listing, is skipped.
      if (n < 0) {
        target.clear();
        break;
      }
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        links.push_back(std::move(target));
        break;
      }
      target.resize(target.size() * 2);
    }
  }
  return links;
}

// Needs the exact prefix, at least one digit and then ']'; text after ']' is ignored, so
// "socket:[12345]x" gives "12345". The inode stays text because it is compared with row field 9 as
// text.
std::optional<std::string> SocketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (link.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = link.substr(kPrefix.size());
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') n++;
  // n >= rest.size() catches digits that run to the end with no closing bracket.
  if (n == 0 || n >= rest.size() || rest[n] != ']') return std::nullopt;
  return std::string(rest.substr(0, n));
}

// The field must have exactly one colon. The address must be 8 hex characters (IPv4) or 32 (IPv6);
// any other length gives nullopt.
std::optional<std::string> ParseAddrFromProc(std::string_view field) {
  std::vector<std::string_view> parts = Split(field, ":");
  if (parts.size() != 2) return std::nullopt;
  std::string_view hex = parts[0];
  std::string_view port_hex = parts[1];
  // At most four hex digits keeps the port within 16 bits: "10000" is refused by its length alone.
  if (port_hex.empty() || port_hex.size() > 4) return std::nullopt;
  unsigned port = 0;
  for (char c : port_hex) {
    int v = HexValue(c);
    if (v < 0) return std::nullopt;
    // "0CEA" builds up as 0x0CEA = 3306.
    port = port << 4 | static_cast<unsigned>(v);
  }
  char text[INET6_ADDRSTRLEN] = {};
  unsigned char raw[16];
  if (hex.size() == 8) {
    if (!DecodeHex(hex, raw, 4)) return std::nullopt;
    // "0100007F" decodes to 01 00 00 7F and is reversed to 7F 00 00 01, printed as 127.0.0.1.
    unsigned char addr[4] = {raw[3], raw[2], raw[1], raw[0]};
    ::inet_ntop(AF_INET, addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  if (hex.size() == 32) {
    if (!DecodeHex(hex, raw, 16)) return std::nullopt;
    unsigned char addr[16];
    // Each 4-byte group is reversed on its own: a last group "01000000" becomes 00 00 00 01,
    // giving ::1.
    for (int g = 0; g < 4; g++) {
      for (int i = 0; i < 4; i++) addr[4 * g + i] = raw[4 * g + 3 - i];
    }
    ::inet_ntop(AF_INET6, addr, text, sizeof text);
    // Brackets keep the port's colon apart from the colons of the IPv6 text.
    return "[" + std::string(text) + "]:" + std::to_string(port);
  }
  return std::nullopt;
}

// Rows are read first; descriptors are read only when some row is in state "0A".
std::vector<std::string> GetListenSockets(const ProcFs& proc, ns_pid pid) {
  std::vector<SocketRow> listening;
  for (auto& row : GetProcessSocketData(proc, pid)) {
    // Indexing field 3 is in range because every parsed row has at least 10 fields.
    if (row[3] == "0A") listening.push_back(std::move(row));
  }
  std::vector<std::string> out;
  // With no listening rows the fd directory is never opened, which also covers a pid with no
  // tables.
  if (listening.empty()) return out;
  for (const std::string& link : GetOpenFiles(proc, pid)) {
    std::optional<std::string> inode = SocketInode(link);
    if (!inode) continue;
    std::vector<const SocketRow*> matches;
    for (const SocketRow& row : listening) {
      // Listening rows from both tables are searched, so an inode may match in either.
      if (row[9] == *inode) matches.push_back(&row);
    }
    if (matches.empty()) continue;
    log::Debugf("GLS pid {} has {} sockets matching inode {}", pid, matches.size(), *inode);
    // Two or more rows with one inode are ambiguous: the count is logged and the descriptor gives
    // no address.
    if (matches.size() != 1) continue;
    // Field 1 is the local address, the one the socket is bound to.
    const std::string& field = (*matches[0])[1];
    if (std::optional<std::string> addr = ParseAddrFromProc(field)) {
      log::Debugf("GLS pid {} socket binding for inode {}: '{}'", pid, *inode, *addr);
      out.push_back(std::move(*addr));
    } else {
      log::Debugf("GLS error parsing TCP address: {}", field);
    }
  }
  return out;
}

}  // namespace zq::agents::sys::ps

/*
 * Delivers log lines to a local syslog daemon over a unix socket. Dial builds a sink and has
 * Connect find a socket. WriteLine prefixes each line with a header and hands it to Send; after a
 * failed send it calls Connect once and sends again. All three share the descriptor fd_, which is
 * -1 while no connection is held.
 */
#include "log/syslog.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zq::log {

namespace {

int DialUnix(int type, const std::string& path) {
  sockaddr_un addr{};
  // The path must be shorter than the array, so the zeroed byte after the copied path ends it; a
  // longer path counts as a failed dial.
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::vector<std::string> SyslogSink::DefaultPaths() {
  return {"/dev/log", "/var/run/syslog", "/var/run/log"};
}

SyslogSink::SyslogSink(std::string tag, std::vector<std::string> paths)
    : tag_(std::move(tag)), paths_(std::move(paths)) {}

SyslogSink::~SyslogSink() {
  if (fd_ >= 0) ::close(fd_);
}

absl::StatusOr<std::unique_ptr<SyslogSink>> SyslogSink::Dial(std::string tag,
                                                             std::vector<std::string> paths) {
  std::unique_ptr<SyslogSink> s(new SyslogSink(std::move(tag), std::move(paths)));
  if (!s->Connect()) return absl::UnavailableError("Unix syslog delivery error");
  return s;
}

bool SyslogSink::Connect() {
  // Closing any old descriptor first lets WriteLine call this to reconnect without leaking one;
  // fd_ stays -1 when every attempt fails.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // The socket type is the outer loop, so every path is tried as datagram before any path is tried
  // as stream.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const std::string& p : paths_) {
      fd_ = DialUnix(type, p);
      if (fd_ >= 0) return true;
    }
  }
  return false;
}

bool SyslogSink::Send(std::string_view msg) {
  if (fd_ < 0) return false;
  // A stream connection may take the message in pieces; a datagram goes
  // whole or not at all.
  while (!msg.empty()) {
    ssize_t n = ::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    msg.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void SyslogSink::WriteLine(std::string_view line) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  fmt::memory_buffer msg;
  fmt::format_to(std::back_inserter(msg), "<6>{} {:>2} {:02d}:{:02d}:{:02d} {}[{}]: ",
                 kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tag_,
                 ::getpid());
  msg.append(line);
  // Exactly one newline ends each message, whether or not the caller gave one.
  if (line.empty() || line.back() != '\n') msg.push_back('\n');
  std::string_view m(msg.data(), msg.size());
  if (Send(m)) return;
  // The result of this second send is not checked, so a line that fails again is dropped.
  if (Connect()) Send(m);
}

}  // namespace zq::log

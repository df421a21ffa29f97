/*
 * Receives points over unix stream sockets and UDP sockets and serves all of them from one poll
 * loop. ListenUnix and ListenUdp register listening descriptors in maps keyed by descriptor, and
 * Run rebuilds the poll set on every pass with the stop descriptor always first. ServeReady then
 * accepts connections into conns_, reads datagrams, or reads connection bytes. Bytes go through
 * StreamReader, ReadFrame or ReadTextDatagram into the shared points_ buffer, which is cleared
 * before each read, and are handed to the onPoints and onProblem callbacks with a "unix:" or
 * "udp:" source label. Once the stop descriptor is readable, Drain serves whatever is still
 * pending within kDrainBudget; Close closes every descriptor and unlinks the unix socket paths.
 */
#include "tools/zq-aggregator-listen/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace zq::tools::aggrlisten {

namespace {

// errno is read when this is called, so callers save it before close or any other call that may
// change it, as at the bind failure below.
std::string Errno() { return std::strerror(errno); }

std::string SockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }
  auto& a = reinterpret_cast<sockaddr_in6&>(ss);
  inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
  // Appended in order rather than "[" + std::string(host): gcc 12 at -O3
  // takes that insert at the front for an overlapping copy (-Wrestrict).
  std::string text = "[";
  text += host;
  text += "]:";
  text += std::to_string(ntohs(a.sin6_port));
  return text;
}

}  // namespace

absl::Status Listener::ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  // sun_path must also hold the terminating NUL, which the zeroed sa provides, so the longest path
  // accepted is one byte shorter than the field.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return absl::InvalidArgumentError("unix socket path \"" + path + "\" is empty or longer than " +
                                      std::to_string(sizeof sa.sun_path - 1) + " bytes");
  }
  struct stat st;
  // lstat also counts a dangling symlink or a stale socket file; nothing is removed, so a path
  // that exists is never taken over and its content is left alone.
  if (::lstat(path.c_str(), &st) == 0) {
    return absl::AlreadyExistsError("cannot listen on " + path +
                                    ": the path exists (another listener, or a stale socket "
                                    "file to remove)");
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return absl::InternalError("unix socket: " + Errno());
  // Either failure closes the socket and gives up; the path is recorded only after both succeed,
  // so Close never unlinks a file this listener did not create.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    std::string err = Errno();
    ::close(fd);
    return absl::UnavailableError("cannot listen on " + path + ": " + err);
  }
  unixListeners_[fd] = path;
  return absl::OkStatus();
}

absl::StatusOr<std::string> Listener::ListenUdp(const std::string& address) {
  // rfind splits at the port's colon even for IPv6: "[::1]:9000" gives host "[::1]", which is then
  // unbracketed to "::1".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return absl::InvalidArgumentError("udp address \"" + address + "\" lacks \":port\"");
  }
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // The port must be numeric. AI_PASSIVE with an empty host selects the wildcard address, so
  // ":9000" listens on every interface; only the first result is used.
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return absl::InvalidArgumentError("udp address \"" + address + "\": " + gai_strerror(rc));
  }
  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    std::string err = Errno();
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(res);
    return absl::UnavailableError("cannot listen on udp " + address + ": " + err);
  }
  ::freeaddrinfo(res);
  // Room for a burst of datagrams (a sample of thousands of points comes
  // as hundreds of them at once); beyond the system's limit when allowed.
  int size = 4 << 20;
  // SO_RCVBUFFORCE can go past the system limit but needs privilege; if it fails, SO_RCVBUF is
  // tried, which the kernel caps, and that call's result is ignored. 4 << 20 is 4 MiB.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  std::string bound = SockName(fd);
  udp_[fd] = bound;
  return bound;
}

// The maps are cleared after closing, so a second Close does nothing. Only the unix listener paths
// are unlinked, since connections and UDP sockets have no file.
void Listener::Close() {
  for (auto& [fd, path] : unixListeners_) {
    ::close(fd);
    ::unlink(path.c_str());
  }
  unixListeners_.clear();
  for (auto& [fd, addr] : udp_) ::close(fd);
  udp_.clear();
  for (auto& [fd, conn] : conns_) ::close(fd);
  conns_.clear();
}

// The poll set is rebuilt on each pass because Accept and ServeConn change conns_. It waits with
// no timeout and retries after EINTR. The stop check comes before serving, so on the pass that
// sees the stop, the other ready descriptors are left for Drain.
absl::Status Listener::Run(int stopFd) {
  std::vector<pollfd> fds;
  for (;;) {
    PollFds(fds, stopFd);
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return absl::InternalError("poll: " + Errno());
    }
    // Any event on the stop descriptor counts as a stop, including POLLHUP or POLLERR.
    if (fds[0].revents != 0) {
      Drain(fds);
      return absl::OkStatus();
    }
    ServeReady(fds);
  }
}

void Listener::PollFds(std::vector<pollfd>& fds, int stopFd) const {
  fds.clear();
  // The order is stop descriptor, unix listeners, UDP sockets, then connections; ServeReady
  // depends on the stop descriptor being at index 0 and skips it.
  fds.push_back({stopFd, POLLIN, 0});
  for (const auto& [fd, path] : unixListeners_) fds.push_back({fd, POLLIN, 0});
  for (const auto& [fd, addr] : udp_) fds.push_back({fd, POLLIN, 0});
  for (const auto& [fd, conn] : conns_) fds.push_back({fd, POLLIN, 0});
}

void Listener::ServeReady(const std::vector<pollfd>& fds) {
  // This works from a snapshot: a connection accepted during this pass is first polled on the next
  // one, and erasing a closed connection affects only its own entry.
  for (size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    const int fd = fds[i].fd;
    if (auto it = unixListeners_.find(fd); it != unixListeners_.end()) {
      Accept(fd, "unix:" + it->second);
    } else if (auto u = udp_.find(fd); u != udp_.end()) {
      ServeDatagram(fd, "udp:" + u->second);
    } else if (conns_.count(fd) != 0 && !ServeConn(fd)) {
      ::close(fd);
      conns_.erase(fd);
    }
  }
}

// A sender that has finished may have left its last points in the socket
// buffers (or a connection still waiting to be accepted) when the stop
// comes: they are read before the end. Bounded, for a sender that goes on.
void Listener::Drain(std::vector<pollfd>& fds) {
  // Each pass polls without waiting; the drain ends at the first pass with nothing ready, after a
  // poll error other than EINTR, or when the budget runs out, so a sender that keeps going cannot
  // hold up the stop.
  const auto deadline = std::chrono::steady_clock::now() + kDrainBudget;
  while (std::chrono::steady_clock::now() < deadline) {
    PollFds(fds, -1);  // a negative descriptor is left out of the poll
    int ready = ::poll(fds.data(), fds.size(), 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ServeReady(fds);
  }
}

void Listener::Accept(int fd, const std::string& source) {
  // A failed accept is skipped. Each new connection gets its own StreamReader, so a frame split
  // across reads is joined within that connection only.
  int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return;
  conns_[conn] = Conn{source, StreamReader()};
}

bool Listener::ServeConn(int fd) {
  Conn& conn = conns_.at(fd);
  // Each readiness gets one read into the shared buf_; anything beyond it stays in the socket for
  // the next poll.
  ssize_t n = ::read(fd, buf_.data(), buf_.size());
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    // Bytes still buffered at end of file are a frame that was cut short; this is reported before
    // the connection is dropped.
    if (conn.reader.buffered() > 0 && cb_.onProblem) {
      cb_.onProblem(conn.source, "connection ended inside a frame (" +
                                     std::to_string(conn.reader.buffered()) + " bytes)");
    }
    return false;
  }
  points_.clear();
  // Feed appends points to points_ and returns its problems; problems are reported first, then the
  // points in a single onPoints call.
  for (const std::string& p : conn.reader.Feed(std::span(buf_).first(n), points_)) {
    if (cb_.onProblem) cb_.onProblem(conn.source, p);
  }
  if (!points_.empty() && cb_.onPoints) cb_.onPoints(conn.source, points_);
  // Points decoded before the reader broke have already been delivered; only then is the
  // connection closed.
  return !conn.reader.broken();
}

void Listener::ServeDatagram(int fd, const std::string& source) {
  // MSG_DONTWAIT keeps a readiness that no longer holds from blocking the loop; the kernel
  // discards any part of a datagram longer than buf_.
  ssize_t n = ::recv(fd, buf_.data(), buf_.size(), MSG_DONTWAIT);
  if (n < 0) return;
  std::span<const uint8_t> d(buf_.data(), static_cast<size_t>(n));
  if (d.empty()) return;  // an address probe
  points_.clear();
  // kBinary always reads a frame, and kAuto reads a frame only when LooksLikeFrame accepts the
  // bytes; any other case is read as text lines.
  bool binary = format_ == DatagramFormat::kBinary ||
                (format_ == DatagramFormat::kAuto && LooksLikeFrame(d));
  if (binary) {
    if (auto problem = ReadFrame(d, points_); problem && cb_.onProblem) cb_.onProblem(source, *problem);
  } else {
    std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
    for (const std::string& p : ReadTextDatagram(text, points_)) {
      if (cb_.onProblem) cb_.onProblem(source, p);
    }
  }
  // onPoints is not called for a datagram that yielded no points, such as one holding only
  // malformed lines.
  if (!points_.empty() && cb_.onPoints) cb_.onPoints(source, points_);
}

}  // namespace zq::tools::aggrlisten

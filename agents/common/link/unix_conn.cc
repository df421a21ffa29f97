/*
 * Wraps a connected unix stream socket as a byte source and sink, and dials one. DialUnix builds
 * the address, opens a non-blocking socket, connects, and then switches the descriptor to blocking
 * so that Read and WriteAll wait. It then refuses any peer whose user id AcceptedPeerUid rejects.
 * Shutdown is guarded by an atomic flag that WriteAll also checks between sends. The descriptor is
 * released only by the destructor.
 */
#include "agents/common/link/unix_conn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"

namespace zq::agents::common {
namespace {

// Turns an errno value into an Unavailable status that reads "<what>: <strerror text>".
absl::Status Errno(const std::string& what, int err) {
  return absl::UnavailableError(absl::StrCat(what, ": ", std::strerror(err)));
}

}  // namespace

UnixConn::~UnixConn() { ::close(fd_); }

absl::StatusOr<size_t> UnixConn::Read(char* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::recv(fd_, buf, n, 0);
    // Zero means the peer closed its end or Shutdown ran. An interrupted call is retried rather
    // than reported.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    return Errno("read", errno);
  }
}

absl::Status UnixConn::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // Checked before each send, so after Shutdown a partly written buffer stops instead of sending
    // the rest.
    if (IsShutdown()) return absl::UnavailableError("write: connection closed");
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
    const ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errno("write", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return absl::OkStatus();
}

void UnixConn::Shutdown() {
  // The exchange lets only the first call, from whichever task, run shutdown(2); later calls do
  // nothing.
  if (!shut_.exchange(true, std::memory_order_acq_rel)) ::shutdown(fd_, SHUT_RDWR);
}

bool AcceptedPeerUid(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

absl::StatusOr<std::shared_ptr<UnixConn>> DialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room left for a terminating zero in sun_path, which the zero-initialised
  // address supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return absl::InvalidArgumentError(absl::StrCat("dial unix ", path, ": bad socket path"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errno(absl::StrCat("dial unix ", path), errno);
  // The connection owns the descriptor from here, so every early return below closes it through
  // the destructor.
  auto conn = std::make_shared<UnixConn>(fd);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Errno(absl::StrCat("dial unix ", path, ": connect"), errno);
  const int flags = ::fcntl(fd, F_GETFL);
  // The non-blocking flag is cleared only after connect, so Read and WriteAll block.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Errno(absl::StrCat("dial unix ", path, ": fcntl"), errno);
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Errno(absl::StrCat("dial unix ", path, ": peer credentials"), errno);
  }
  if (!AcceptedPeerUid(cred.uid)) {
    return absl::PermissionDeniedError(absl::StrCat("dial unix ", path, ": peer uid ", cred.uid, " (pid ",
                                                    cred.pid, ") is neither root nor uid ", ::geteuid()));
  }
  return conn;
}

}  // namespace zq::agents::common

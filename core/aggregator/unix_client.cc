#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "core/aggregator/client.h"

namespace zq::core::aggregator {

namespace {

using SteadyClock = std::chrono::steady_clock;

class unixclient final : public Client {
 public:
  explicit unixclient(std::string path) : dst_(std::move(path)) {}
  ~unixclient() override { (void)Close(); }

  std::string Addr() const override {
    std::lock_guard<std::mutex> lock(mux_);
    return dst_ ? *dst_ : "<nil>";
  }

  absl::Status Close() override {
    std::lock_guard<std::mutex> lock(mux_);
    CloseConn();
    dst_.reset();
    return absl::OkStatus();
  }

  bool IsPacketOriented() const override { return false; }

  // A failed write that broke the stream has already closed the socket.
  // One that only found the aggregator not reading left the stream whole:
  // that connection is kept, so a stalled peer costs one socket buffer
  // rather than one per reconnect. Any other open socket is closed rather
  // than leaked.
  void Reset() override {
    std::lock_guard<std::mutex> lock(mux_);
    if (!stalled_) CloseConn();
  }

  WriteResult Write(std::span<const uint8_t> bytes) override {
    std::lock_guard<std::mutex> lock(mux_);
    if (conn_ < 0) {
      if (!dst_) return {0, absl::FailedPreconditionError("UnixClient.Write: closed")};
      conn_ = Connect(*dst_);
      if (conn_ < 0) return {0, absl::UnavailableError("UnixClient.Write: cannot connect")};
    }
    // The socket never blocks: the sender runs on behalf of the capture, and
    // an aggregator that stops reading must cost it a bounded wait, not the
    // rest of the run.
    const auto deadline = SteadyClock::now() + kUnixWriteWait;
    size_t done = 0;
    int err = 0;
    bool timedOut = false;
    while (done < bytes.size()) {
      ssize_t n = ::send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        err = errno;
        break;
      }
      if (n == 0) break;
      // Still full. While the aggregator is known not to read, a write that
      // has not begun is dropped at once; otherwise it waits out what is
      // left of its budget.
      if (done == 0 && stalled_) break;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      pollfd p{conn_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        err = errno;
        break;
      }
    }
    if (err == 0 && done == bytes.size()) {
      if (done > 0) stalled_ = false;
      return {static_cast<int64_t>(done), absl::OkStatus()};
    }
    if (err == 0 && done == 0 && (timedOut || stalled_)) {
      // Nothing of these bytes went out: the stream is intact and stays.
      stalled_ = true;
      return {0, absl::UnavailableError("write unix " + *dst_ + ": aggregator not reading, " +
                                        std::to_string(bytes.size()) + " bytes dropped")};
    }
    // A piece went out and the rest cannot follow (or the socket failed):
    // the peer would misread whatever came next, so the connection goes.
    CloseConn();
    if (err != 0) {
      return {static_cast<int64_t>(done),
              absl::UnavailableError("write unix " + *dst_ + ": " + std::strerror(err))};
    }
    if (timedOut) {
      return {static_cast<int64_t>(done), absl::UnavailableError("write unix " + *dst_ + ": i/o timeout")};
    }
    return {static_cast<int64_t>(done),
            absl::UnavailableError("UnixClient.Write: Write returned with nr=" + std::to_string(done) +
                                   " for write len=" + std::to_string(bytes.size()))};
  }

 private:
  // Connects without waiting: a listener whose backlog is full (an
  // aggregator that stopped accepting) is a failed connect, not a wait.
  static int Connect(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa.sun_path) return -1;
    std::memcpy(sa.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void CloseConn() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
    stalled_ = false;
  }

  mutable std::mutex mux_;
  std::optional<std::string> dst_;  // guarded by mux_; absent after Close
  int conn_ = -1;                   // guarded by mux_
  // The last write found the aggregator not reading (guarded by mux_).
  bool stalled_ = false;
};

}  // namespace

std::unique_ptr<Client> UnixClient(std::string_view address) {
  return std::make_unique<unixclient>(std::string(address));
}

}  // namespace zq::core::aggregator

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "core/aggregator/client.h"

namespace zq::core::aggregator {

namespace {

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

  // The failed write that precedes a Reset has already closed the socket;
  // one still open is closed rather than leaked.
  void Reset() override {
    std::lock_guard<std::mutex> lock(mux_);
    CloseConn();
  }

  WriteResult Write(std::span<const uint8_t> bytes) override {
    std::lock_guard<std::mutex> lock(mux_);
    if (conn_ < 0) {
      if (!dst_) return {0, absl::FailedPreconditionError("UnixClient.Write: closed")};
      conn_ = Connect(*dst_);
      if (conn_ < 0) return {0, absl::UnavailableError("UnixClient.Write: cannot connect")};
    }
    size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (err == 0 && done == bytes.size()) return {static_cast<int64_t>(done), absl::OkStatus()};
    CloseConn();
    if (err != 0) {
      return {static_cast<int64_t>(done),
              absl::UnavailableError("write unix " + *dst_ + ": " + std::strerror(err))};
    }
    return {static_cast<int64_t>(done),
            absl::UnavailableError("UnixClient.Write: Write returned with nr=" + std::to_string(done) +
                                   " for write len=" + std::to_string(bytes.size()))};
  }

 private:
  static int Connect(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa.sun_path) return -1;
    std::memcpy(sa.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  }

  mutable std::mutex mux_;
  std::optional<std::string> dst_;  // guarded by mux_; absent after Close
  int conn_ = -1;                   // guarded by mux_
};

}  // namespace

std::unique_ptr<Client> UnixClient(std::string_view address) {
  return std::make_unique<unixclient>(std::string(address));
}

}  // namespace zq::core::aggregator

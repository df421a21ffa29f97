// Conn: an owned TCP socket with deadline-bounded exact reads and writes,
// and DialTCP, the plain TCP connect every dialer ends in.
//
// Contract:
// - A Conn closes its descriptor when destroyed unless Release() took it.
// - ReadFull/WriteAll wait at most until the deadline; a past deadline gives
//   "i/o timeout". ReadFull answers "EOF" when the peer closed before the
//   first byte and "unexpected EOF" when it closed part way.
// - The socket is non-blocking from DialTCP on; whoever takes it over (the
//   HTTP library) may keep it so.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace zq::xnet::proxy {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(Conn&& o) noexcept : fd_(o.Release()) {}
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it.
  int Release();
  void Close();

  absl::Status WriteAll(const void* data, size_t n, Deadline deadline);
  absl::Status ReadFull(void* data, size_t n, Deadline deadline);
  // Reads an HTTP header block up to and including the blank line, without
  // consuming a byte beyond it. Fails when it exceeds max bytes.
  absl::StatusOr<std::string> ReadHeaderBlock(size_t max, Deadline deadline);

 private:
  absl::Status Wait(short events, Deadline deadline);
  int fd_ = -1;
};

// Splits "host:port" or "[v6]:port" as net.SplitHostPort does; errors read
// "address <addr>: missing port in address" and the like.
absl::StatusOr<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// Connects to "host:port" over network "tcp", "tcp4" or "tcp6", trying the
// resolved addresses in order, each with its share of the time left.
// keepAlive > 0 turns TCP keep-alive on with that period (whole seconds,
// rounded up). Errors read "dial tcp <addr>: connect: connection refused",
// "dial tcp <addr>: i/o timeout" or "dial tcp: lookup <host>: <reason>".
absl::StatusOr<Conn> DialTCP(std::string_view network, std::string_view address, Deadline deadline,
                             std::chrono::nanoseconds keepAlive);

}  // namespace zq::xnet::proxy

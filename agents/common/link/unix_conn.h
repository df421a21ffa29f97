// UnixConn: one connection of the sibling-agent link over a unix stream
// socket, and the dial that makes it.
//
// Contract:
// - Dial connects without blocking (a listener whose backlog is full counts
//   as a failed dial, so a stop is never held up by a dial), then checks who
//   holds the other end: only root or this process's effective user may be
//   the sibling agent (the socket lives in a shared run directory, and the
//   link sends full query texts over it). Any other peer is refused with a
//   PermissionDenied status naming its user id.
// - Read and WriteAll block; several tasks may use one connection (one
//   reads, another writes). Shutdown() may be called from any task, any
//   number of times: it wakes every blocked Read and WriteAll, which then
//   fail or see the end of the stream. The descriptor is closed only by the
//   destructor, so a task still using the connection never reads a
//   descriptor number that was reused.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "agents/common/gob/stream.h"

namespace zq::agents::common {

class UnixConn : public gob::ByteSource, public gob::ByteSink {
 public:
  explicit UnixConn(int fd) : fd_(fd) {}
  ~UnixConn() override;
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  absl::StatusOr<size_t> Read(char* buf, size_t n) override;
  absl::Status WriteAll(std::string_view bytes) override;
  void Shutdown();
  bool IsShutdown() const { return shut_.load(std::memory_order_acquire); }

 private:
  const int fd_;
  std::atomic<bool> shut_{false};
};

// The user ids accepted as the sibling agent: root and this process's
// effective user.
bool AcceptedPeerUid(uid_t uid);

absl::StatusOr<std::shared_ptr<UnixConn>> DialUnix(const std::string& path);

}  // namespace zq::agents::common

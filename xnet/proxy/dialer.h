// Dialer: the one interface of every way to reach a TCP destination (direct,
// through a SOCKS5 proxy, or chosen per host), and the package's direct
// dialer that all of them end in.
//
// Contract:
// - Dial never waits past the deadline: every connect, read and write of a
//   dial (proxy handshakes included) is bounded by it.
// - Dialers hold no mutable state after they are made; any number of tasks
//   may dial through one at once.
// - The direct dialer is replaced once at start-up (SetDirect), before any
//   dial; until then it is a plain TCP dialer.
#pragma once

#include <memory>
#include <string_view>

#include "absl/status/statusor.h"
#include "xnet/proxy/conn.h"

namespace zq::xnet::proxy {

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual absl::StatusOr<Conn> Dial(std::string_view network, std::string_view address, Deadline deadline) = 0;
};

std::shared_ptr<Dialer> Direct();
void SetDirect(std::shared_ptr<Dialer> d);

}  // namespace zq::xnet::proxy

// The transport's TCP dial with time-outs, and timeoutCapableDialer, the
// direct dialer the proxy package uses once the network is set up.
//
// Contract:
// - Dial connects within min(dial time-out, context deadline) and turns TCP
//   keep-alive on with three quarters of the dial time-out. A failure is
//   logged at DEBUG ("Dial(...) failed: ...") and returned.
// - readWriteTimeout is part of the logged call only: the agent never sets
//   one, and sockets are handed to the HTTP library, which bounds its own
//   reads and writes.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "xnet/proxy/dialer.h"

namespace zq::xnet {

using proxy::Clock;
using proxy::Deadline;

// The dial time-out of the transport and of the direct dialer.
inline constexpr std::chrono::seconds kDialTimeout{30};

absl::StatusOr<proxy::Conn> Dial(std::optional<Deadline> ctx, std::string_view network, std::string_view address,
                                 std::chrono::nanoseconds dialTimeout, std::chrono::nanoseconds readWriteTimeout);

class TimeoutCapableDialer final : public proxy::Dialer {
 public:
  explicit TimeoutCapableDialer(std::chrono::nanoseconds dialTimeout) : dialTimeout_(dialTimeout) {}

  // The deadline of the caller (the request's budget) still applies.
  absl::StatusOr<proxy::Conn> Dial(std::string_view network, std::string_view address, Deadline deadline) override;

 private:
  std::chrono::nanoseconds dialTimeout_;
};

}  // namespace zq::xnet

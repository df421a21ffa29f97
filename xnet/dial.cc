#include "xnet/dial.h"

#include <algorithm>

#include "log/log.h"
#include "xnet/duration.h"

namespace zq::xnet {

absl::StatusOr<proxy::Conn> Dial(std::optional<Deadline> ctx, std::string_view network, std::string_view address,
                                 std::chrono::nanoseconds dialTimeout, std::chrono::nanoseconds readWriteTimeout) {
  Deadline deadline = Clock::now() + dialTimeout;
  if (ctx) deadline = std::min(deadline, *ctx);
  auto c = proxy::DialTCP(network, address, deadline, dialTimeout * 3 / 4);
  if (!c.ok()) {
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", ctx.has_value(), network, address,
                FormatDuration(dialTimeout), FormatDuration(readWriteTimeout), std::string(c.status().message()));
  }
  return c;
}

absl::StatusOr<proxy::Conn> TimeoutCapableDialer::Dial(std::string_view network, std::string_view address,
                                                       Deadline deadline) {
  // The background context of the original carries no deadline; the
  // caller's deadline is kept so a dial never outlives its request.
  return xnet::Dial(deadline, network, address, dialTimeout_, std::chrono::nanoseconds(0));
}

}  // namespace zq::xnet

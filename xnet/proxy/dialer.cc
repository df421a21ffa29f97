/*
 * Keeps the package's direct dialer in a function-local static that starts as a plain TCP dialer;
 * Direct and SetDirect read and replace it under one mutex.
 */
#include "xnet/proxy/dialer.h"

#include <mutex>

namespace zq::xnet::proxy {
namespace {

class PlainTCP final : public Dialer {
 public:
  absl::StatusOr<Conn> Dial(std::string_view network, std::string_view address, Deadline deadline) override {
    // Keep-alive stays off: a zero period.
    return DialTCP(network, address, deadline, std::chrono::nanoseconds(0));
  }
};

std::mutex directMu;

std::shared_ptr<Dialer>& DirectSlot() {
  static std::shared_ptr<Dialer> d = std::make_shared<PlainTCP>();
  return d;
}

}  // namespace

std::shared_ptr<Dialer> Direct() {
  std::lock_guard lock(directMu);
  return DirectSlot();
}

void SetDirect(std::shared_ptr<Dialer> d) {
  std::lock_guard lock(directMu);
  DirectSlot() = std::move(d);
}

}  // namespace zq::xnet::proxy

/*
 * Picks a client from a network and address: the dummy address overrides any network and empties
 * the shared dummy buffer; "auto" means unix for an address starting with "/", else udp; an
 * unknown network throws a process Fault.
 */
#include <string>

#include "core/aggregator/client.h"
#include "process/fault.h"

namespace zq::core::aggregator {

namespace {
constexpr const char* kSocketTypeNotSupported = "socket type not supported by OS";
}  // namespace

absl::Status SocketTypeNotSupported() {
  return absl::UnavailableError(kSocketTypeNotSupported);
}

// Matched by message text, so any non-ok status with that exact message counts.
bool IsSocketTypeNotSupported(const absl::Status& err) {
  return !err.ok() && err.message() == kSocketTypeNotSupported;
}

absl::StatusOr<std::unique_ptr<Client>> NewClient(std::string_view network,
                                                  std::string_view address) {
  if (address == kDummyAddress) {
    DummyBuffer().clear();
    return DummyClient();
  }
  if (network == "auto") network = address.starts_with("/") ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") return UDPClient(network, address);
  if (network == "unix") return UnixClient(address);
  throw process::Fault("unsupported network type: " + std::string(network));
}

}  // namespace zq::core::aggregator

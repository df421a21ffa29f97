/*
 * Builds the binding signature: the binding text is parsed once, then each device of the list
 * resolves those binds against itself, and only devices left with at least one bind add
 * "<device>-" followed by "<bind>-" per bind.
 */
#include "agents/proto/tcp/watchdog/binding_signature.h"

#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "agents/sys/ps/bindings.h"

namespace zq::agents::proto::tcp::watchdog {

std::string computeCurrentBindings(const std::vector<std::string>& devices, const std::string& binding,
                                   bool ipv6, const sniffer::InterfaceLister& lister) {
  const std::vector<std::string> list = sniffer::getDeviceList(devices);
  std::optional<sys::ps::Bindings> parsed = sys::ps::ParseBindings(binding, true);
  // An unparsable binding gives the empty signature, which WatchdogCheck counts as unresolvable.
  if (!parsed) return "";
  // The container name plays no part: the join is done once at start-up.
  const std::string binds = parsed->GetBinds();
  std::string signature;
  for (const std::string& device : list) {
    sniffer::Netdevice dev = sniffer::DenormalizeBindings(binds, ipv6, true, device, lister);
    // A device with no resolved bind adds nothing, so the signature stays empty when no device
    // matches.
    if (dev.Binds.empty()) continue;
    signature += device + "-";
    for (const auto& b : dev.Binds) signature += sniffer::BindText(b) + "-";
  }
  return signature;
}

}  // namespace zq::agents::proto::tcp::watchdog

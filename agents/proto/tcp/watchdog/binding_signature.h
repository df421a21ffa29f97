// The binding signature: one text that changes whenever the capture would
// be set up differently, recomputed by the network watchdog once a minute.
//
// computeCurrentBindings(devices, binding, ipv6): the device list (the
// given one, else the default list), the binding text parsed with host
// names resolved, and for each device that gets at least one bind (resolved
// quietly against that device's addresses) "<device>-" followed by
// "<bind>-" per bind. Empty when the binding text does not parse or resolve:
// the bindings are unresolvable.
#pragma once

#include <string>
#include <vector>

#include "agents/proto/tcp/sniffer/netdevice.h"

namespace zq::agents::proto::tcp::watchdog {

std::string computeCurrentBindings(const std::vector<std::string>& devices, const std::string& binding,
                                   bool ipv6,
                                   const sniffer::InterfaceLister& lister = sniffer::SystemInterfaces);

}  // namespace zq::agents::proto::tcp::watchdog

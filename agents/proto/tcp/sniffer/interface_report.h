// The interface report written once per process at the first device
// lookup: the capture library's device list and the network stack's list.
#pragma once

#include "agents/proto/tcp/sniffer/netdevice.h"

namespace zq::agents::proto::tcp::sniffer {

// Names of the set flags in the report's bit order (0 up, 1 broadcast,
// 2 loopback, 3 pointtopoint, 4 multicast, 5 running), joined by "|", or
// "0" when none is set.
std::string FlagNames(unsigned report_bits);

// The report's bits of a platform IFF_* flag set.
unsigned ReportBitsOfIff(unsigned iff);

// Writes the report the first time only.
void LogInterfacesInfoOnce(const InterfaceLister& lister);

// Writes "Using net package to list network interfaces" the first time a
// named device's addresses are looked up.
void NoteNetListingUsed();

}  // namespace zq::agents::proto::tcp::sniffer

// Making a TcpConnectionSniffer for each kind of capture source:
// - live on a capture device (NewTcpConnectionSniffer), opened inside the
//   joined network namespace, never promiscuous;
// - from a capture file (NewTcpDumpSniffer), for the test device
//   "ZQtestDEV" whose addresses are 127.0.0.1 and ::1;
// - from the pcap stream of the capture helper program (NewTcpDumpHelper),
//   started with a fixed argument list through posix_spawn (never a shell),
//   its standard error going to the log. When the helper ends, the agent
//   interrupts itself (the signal task then stops the process) and the end
//   of the stream ends the capture loop.
// Every constructor returns its error; a failed filter on a filter that
// named an IPv6 address is marked (IsErrorIPv6issue) so the frame can
// retry with IPv6 off.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agents/proto/pcap/pcap.h"
#include "agents/proto/tcp/sniffer/netdevice.h"
#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"

namespace zq::agents::proto::tcp::sniffer {

// What the capture options set once at start-up, for every sniffer.
struct CaptureSettings {
  int bufferSize = 0;      // bytes (capture-buflen)
  int snapLen = 0;         // bytes (capture-snaplen)
  int timeoutMs = 0;       // capture-timeout; raised to the platform minimum
  bool ipv6 = false;       // support-ipv6
  int vlanLevels = 0;      // VLAN tags the filter looks through
  int vlanId = 0;          // only this VLAN; 0 any
  uint8_t subsamplingBits = 0;  // capture-subsampling: keep 1 of 2^n client ports
  bool captureResponses = true;
  // stream-length-limit: segments buffered per direction and message; 0 no
  // limit, negative reached at once.
  int64_t streamLengthLimit = stream::kDefaultStreamLengthLimit;
  // Capture modes async and auto: starts a connection's worker. Empty:
  // every connection stays on the capture task.
  AsyncModeStarter asyncModeStarter = setAsyncMode;
  // Delivers pending hints and disposals; empty: none.
  PendingDelivery pendingDelivery = deliverImportantConninfos;
};

using SnifferOrError = absl::StatusOr<std::unique_ptr<TcpConnectionSniffer>>;

bool IsErrorIPv6issue(const absl::Status& err);

absl::StatusOr<std::unique_ptr<pcap::Pcap>> CustomPcapOpenLive(const std::string& device,
                                                               int bufferSize, int snapLen,
                                                               bool promisc, int timeoutMs);

SnifferOrError NewTcpConnectionSniffer(const Netdevice& dev, const CaptureSettings& s,
                                       std::shared_ptr<SynLatencyQueue> latency,
                                       stream::TcpConnectionHandlerFactory factory);

// binds: the normalised bind texts joined by ",".
SnifferOrError NewTcpDumpSniffer(const std::string& file, const std::string& binds,
                                 const CaptureSettings& s, std::shared_ptr<SynLatencyQueue> latency,
                                 stream::TcpConnectionHandlerFactory factory);

SnifferOrError NewTcpDumpHelper(const std::string& helperPath, const std::string& binds,
                                const CaptureSettings& s, std::shared_ptr<SynLatencyQueue> latency,
                                stream::TcpConnectionHandlerFactory factory);

// The helper's argument list (without the program name).
std::vector<std::string> HelperArguments(int bufferSize, int snapLen, const std::string& filter);

// Installs the filter of dev on the sniffer's handle and fills the sniffer.
absl::Status setup(TcpConnectionSniffer& sniffer, const Netdevice& dev, const CaptureSettings& s,
                   stream::TcpConnectionHandlerFactory factory);

}  // namespace zq::agents::proto::tcp::sniffer

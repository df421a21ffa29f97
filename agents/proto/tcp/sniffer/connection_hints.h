// The capture side's entry points for what the MySQL decoder learns outside
// the captured packets:
// - HintConnection(endpoint, note, urgent): a note of the decoder for the
//   client endpoint `endpoint` ("address:port", an IPv6 address in
//   brackets). It is stored as the pending hint of the tracked connection
//   and delivered to its handler (at once for an urgent note in sync mode,
//   else with the connection's next message, on whichever task
//   reassembles it); for an
//   unknown endpoint of the only sniffer a connection is made from the hint
//   alone, at the front of the usage list (the first to be evicted). Such
//   connections that never see traffic are swept after 307 s.
// - NukeConnection(endpoint): asks the sync-mode sniffer that tracks the
//   endpoint to dispose of that connection at its next segment. Returns the
//   connection key, 0 when the text does not resolve. Never waits for the
//   capture lock: the disposal is scheduled on a task of its own.
// Both act on the sniffers of one capture group and take its capture lock;
// neither calls a handler under it except the disposal of a stale
// connection made from a hint (it never saw traffic).
// deliverImportantConninfos is the dispatcher's part: pending hints and
// disposals of one sniffer, capture lock held, at its next segment.
//
// The decoder is handed them as values (ConnectionHints, the stream
// layer's contract), so it does not depend on how the capture side
// registers its sniffers; an empty function does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "agents/proto/tcp/sniffer/capture_group.h"
#include "agents/proto/tcp/sniffer/connection_key.h"
#include "agents/proto/tcp/stream/connection_hints.h"

namespace zq::agents::proto::tcp::sniffer {

class TcpConnectionSniffer;

// Hints made from a hint alone and never followed by traffic live this
// long (uptime seconds); sweeps run at most this often.
inline constexpr uint32_t kHintedConnectionLifetime = 307;
inline constexpr uint32_t kHintSweepInterval = 30;

// The key of an endpoint text and whether it is IPv6; key 0 ("Could not
// resolve:") when the text is not an address and port.
std::pair<tcpConnectionKey, bool> getTcpConnectionKey(const std::string& text);

uint64_t NukeConnection(const std::shared_ptr<CaptureGroup>& group, const std::string& endpoint);
void HintConnection(CaptureGroup& group, const std::string& endpoint, stream::ConnectionNotePtr note, bool urgent);
// The same at a given uptime (seconds), for tests.
void HintConnectionAt(CaptureGroup& group, const std::string& endpoint, stream::ConnectionNotePtr note, bool urgent,
                      uint32_t now);

// The disposal NukeConnection schedules, run on the calling task; true
// when a sniffer took it.
bool scheduleNuke(CaptureGroup& group, tcpConnectionKey key);

// Both entry points on the group's sniffers, for the decoder.
stream::ConnectionHints CaptureConnectionHints(std::shared_ptr<CaptureGroup> group);

void deliverImportantConninfos(TcpConnectionSniffer& sniffer, std::unique_lock<std::mutex>& lock,
                               tcpConnectionKey current);

}  // namespace zq::agents::proto::tcp::sniffer

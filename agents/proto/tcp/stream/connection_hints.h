// What the MySQL decoder tells the capture side about connections, learnt
// outside the captured packets:
// - HintConnection(endpoint, note, urgent): a note (connection_note.h) for
//   the connection of the client endpoint `endpoint` ("address:port", an
//   IPv6 address in brackets); `urgent` when it cannot wait for the
//   connection's next message.
// - NukeConnection(endpoint): dispose of the connection of that endpoint;
//   returns its connection key, 0 when the text does not resolve.
// The decoder is handed them as values, so it does not depend on how the
// capture side registers its sniffers (the sniffer's connection_hints.h
// makes them); an empty function does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agents/proto/tcp/stream/connection_note.h"

namespace zq::agents::proto::tcp::stream {

struct ConnectionHints {
  std::function<void(const std::string& endpoint, ConnectionNotePtr note, bool urgent)> HintConnection;
  std::function<uint64_t(const std::string& endpoint)> NukeConnection;
};

}  // namespace zq::agents::proto::tcp::stream

// ExchangeStep: the one answer of every step that decodes a message of an
// exchange (a request, or the reply to it), whatever its command family.
// The session turns it into what the capture side is told.
#pragma once

#include <cstdint>

namespace zq::agents::proto::mysql {

enum class ExchangeStep : uint8_t {
  // The message is not whole yet: the step runs again on more bytes.
  kNeedMore,
  // The message is decoded; for a request, its reply is awaited.
  kDone,
  // The bytes are taken up and nothing more is awaited from this step: a
  // request that gets no reply (a statement close, long data), or one
  // whose bytes are taken as they arrive (a statement of 16 MiB or more).
  kTaken,
  // The request is forgotten (malformed, or nothing the agent follows);
  // its bytes are consumed.
  kDrop,
  // The connection turns encrypted: it is no longer followed.
  kStopTracking,
};

}  // namespace zq::agents::proto::mysql

// PushResult: what reassembly tells the connection table about one segment.
#pragma once

namespace zq::agents::proto::tcp::stream {

struct PushResult {
  bool buffered = false;  // the segment stays buffered or held: its message is incomplete
  bool done = false;      // the handler answered kStopTracking
  bool closed = false;    // a FIN was reached in sequence: the connection ends
  bool operator==(const PushResult&) const = default;
};

}  // namespace zq::agents::proto::tcp::stream

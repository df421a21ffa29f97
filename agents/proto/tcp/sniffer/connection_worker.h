// Connection workers of the capture modes async and auto: a connection
// moved off the capture task is reassembled and decoded on a strand of the
// capture group's worker pool (capture_group.h), fed with saved copies of its segments through its
// own bounded queue (kPacketQueueCapacity). The strand handles them in
// capture order, on one pool thread at a time; a connection with nothing
// queued holds no thread.
//
// - setAsyncMode starts the worker (syncStatus kWorker, activeAsyncConns + 1).
//   From then on the dispatcher hands the connection's segments to
//   pktQueue (waiting, outside the capture lock, while it is full) and no
//   longer touches its streams or handler.
// - The worker drops segments once its decoder answered kStopTracking
//   (syncStatus kWorkerDone, event 9 sent from the worker).
// - close() ends the worker by closing pktQueue, which never blocks, also
//   on a full queue and under the capture lock: the segments already queued
//   are handled, then the buffered messages are flushed (unless the decoder
//   stopped), OnClear runs, activeAsyncConns - 1, syncStatus kClosed.
// - A fault while decoding ends only that connection: "Recovered from
//   panic:" with the device, the connection leaves the table (no event),
//   its queue refuses further segments, and the capture goes on. A fault
//   in the worker's last flush or OnClear is logged the same way.
#pragma once

#include <memory>

#include "agents/proto/tcp/sniffer/tcp_connection.h"
#include "core/sync/strand.h"

namespace zq::agents::proto::tcp::sniffer {

class TcpConnectionSniffer;

void setAsyncMode(const std::shared_ptr<tcpConnection>& conn, TcpConnectionSniffer& sniffer);


}  // namespace zq::agents::proto::tcp::sniffer

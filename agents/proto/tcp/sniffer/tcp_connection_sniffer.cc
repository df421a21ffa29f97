#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"

#include <algorithm>
#include <thread>

#include "agents/proto/tcp/sniffer/netdevice.h"
#include "agents/sys/ps/netns.h"
#include "fmt/format.h"
#include "log/log.h"
#include "process/fault.h"

namespace zq::agents::proto::tcp::sniffer {
namespace {

using pcap::pkt::kFlagACK;
using pcap::pkt::kFlagFIN;
using pcap::pkt::kFlagRST;
using pcap::pkt::kFlagSYN;
using pcap::pkt::TcpPacket;

// The "invalid latency" line is written once per process: it tells of a
// clock or capture fault, which a second line would not tell more of.
std::atomic<bool> g_latencyWarned{false};

int64_t Nanos(const TcpPacket& p) { return p.Timestamp.time_since_epoch().count(); }

std::string DurationText(std::chrono::nanoseconds d) {
  // Hours, minutes and seconds with unit letters, as 1m30.5s.
  int64_t ns = d.count();
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  int64_t h = ns / 3600000000000LL;
  ns %= 3600000000000LL;
  int64_t m = ns / 60000000000LL;
  ns %= 60000000000LL;
  std::string secs = fmt::format("{}.{:09d}", ns / 1000000000LL, ns % 1000000000LL);
  while (secs.back() == '0') secs.pop_back();
  if (secs.back() == '.') secs.pop_back();
  std::string out = sign;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  return out + secs + "s";
}

}  // namespace

std::vector<std::string> getDeviceList(std::vector<std::string> devices) {
  if (!devices.empty()) return devices;
  std::vector<std::string> d = NetworkDevices();
  std::sort(d.begin(), d.end());
  return d;
}

TcpConnectionSniffer::~TcpConnectionSniffer() {
  // Run closed every connection; their workers end once the segments
  // queued before are handled, and they use this sniffer until then.
  while (activeAsyncConns.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard<std::mutex> l(group->lock());
  auto& registry = group->registry();
  auto it = registry.find(device);
  if (it != registry.end() && it->second == this) registry.erase(it);
}

void TcpConnectionSniffer::sendEvent(ConnectionState s) {
  if (ConnectionEvent) ConnectionEvent->send(s);
}

void TcpConnectionSniffer::close(const std::shared_ptr<tcpConnection>& conn, const stream::OrderedSegment* fin) {
  // Not over a worker that has just ended (kClosed): compare-and-swap.
  const SyncStatus status = conn->beginClose();
  if (status == SyncStatus::kWorker || status == SyncStatus::kWorkerDone) {
    // The worker finishes the connection. Closing its queue never waits,
    // so this is safe also under the capture lock and with the worker
    // stuck on a full queue of its own. The worker reads the FIN once its
    // queue is closed (and not after a fault of its own).
    if (fin != nullptr && status == SyncStatus::kWorker) conn->keepFin(*fin);
    conn->closeWorkerQueue();
    return;
  }
  if (status == SyncStatus::kClosing || status == SyncStatus::kClosed) return;
  // A fault of the decoder in its last flush or OnClear ends nothing more
  // than this connection, which ends anyway; it is logged as a worker's is.
  if (std::optional<process::Fault> fault = process::CatchFault([&] {
        if (conn->handler() && status == SyncStatus::kSync) stream::pushClose(*conn);
        conn->clearDecoder();
      })) {
    log::Warnln("Recovered from panic:", device, fault->text(), fault->stack());
  }
  conn->dropHandler();
  conn->emptyMessages();
  conn->markClosed();
}

bool TcpConnectionSniffer::forget(const std::shared_ptr<tcpConnection>& conn) {
  std::lock_guard<std::mutex> l(group->lock());
  auto it = connections.find(conn->key());
  if (it == connections.end() || it->second != conn) return false;
  retire(it);
  if (idleConnByUsage && idleConnByUsage->Contains(conn->usageListNode())) {
    idleConnByUsage->Remove(conn->usageListNode());
  }
  return true;
}

void TcpConnectionSniffer::closedByFin(const std::shared_ptr<tcpConnection>& conn, const stream::OrderedSegment* fin) {
  if (!forget(conn)) return;  // someone else took it out of the table and closes it
  rememberClosed(conn);       // ordering is this task's
  close(conn, fin);
  sendEvent(ConnectionState::kClosedByFin);
}

void TcpConnectionSniffer::rememberClosed(const std::shared_ptr<tcpConnection>& conn) {
  closed_.Remember(conn->key(), ClosedConnections::EndsOf(*conn), now_);
  stream::dropHeld(*conn);
  reindex(conn);
}

void TcpConnectionSniffer::reindex(const std::shared_ptr<tcpConnection>& conn) {
  for (int d = 0; d < 2; ++d) {
    const bool request = d == 1;
    const stream::HeldSegments& held = conn->held(request);
    std::optional<pcap::pkt::PacketTime> since;
    if (!held.empty()) since = held.since();
    const std::optional<pcap::pkt::PacketTime> indexed = conn->heldIndexedAt(request);
    if (indexed == since) continue;
    if (indexed) {
      auto it = heldGaps_.find(HeldGapKey{*indexed, conn.get(), request});
      if (it != heldGaps_.end()) heldGaps_.erase(it);
    }
    conn->setHeldIndexedAt(request, since);
    if (since) heldGaps_.insert(HeldGap{*since, conn, request});
  }
}

void TcpConnectionSniffer::expireHeld(pcap::pkt::PacketTime now) {
  while (!heldGaps_.empty()) {
    const HeldGap& oldest = *heldGaps_.begin();
    stream::GapReason why;
    if (now - oldest.since > stream::kHoldTime) {
      why = stream::GapReason::kTimeLimit;
    } else if (stream::HeldCharged() > heldBudget) {
      why = stream::GapReason::kHeldBudget;
    } else {
      break;
    }
    // Each step gives up one gap and hands on at least one segment, so
    // the loop ends.
    const std::shared_ptr<tcpConnection> conn = oldest.conn;
    const bool request = oldest.request;
    ordered(conn, [&](stream::InOrderSink sink) {
      stream::giveUpGap(*conn, request, why, sink);
      return false;
    });
  }
}

void TcpConnectionSniffer::disposeConnection(std::unique_lock<std::mutex>& lock,
                                             tcpConnectionKey key, bool evicted,
                                             bool releaseLock) {
  auto it = connections.find(key);
  if (it == connections.end()) {
    log::Println("disposeConnection failed for key", key);
    return;
  }
  std::shared_ptr<tcpConnection> conn = it->second;
  retire(it);
  const bool hinted = conn->hintedTs() != 0;
  ConnectionState event = evicted  ? ConnectionState::kEvicted
                          : hinted ? ConnectionState::kHintedDisposed
                                   : ConnectionState::kDisposed;
  if (releaseLock) {
    lock.unlock();
    // Disposals that release the lock run on the capture task (evictions,
    // and those the dispatcher delivers), which orders the segments.
    stream::dropHeld(*conn);
    reindex(conn);
    close(conn);
    // Sent before the lock is taken again: the event queue may be full.
    sendEvent(event);
    lock.lock();
    return;
  }
  close(conn);
  sendEvent(event);
}

void TcpConnectionSniffer::measureSynLatency(tcpConnection& conn, const TcpPacket& p) {
  if (!synResponseQueue) return;
  const int64_t now = Nanos(p);
  if (!(conn.synTs() < now) || conn.syncStatus() != SyncStatus::kSync || p.AckSeq != conn.nextSequenceNumber())
    return;
  std::chrono::nanoseconds latency(now - conn.synTs());
  if (latency < std::chrono::seconds(10)) {
    synResponseQueue->send(latency);
  } else if (latency > std::chrono::seconds(600) && !g_latencyWarned.exchange(true)) {
    log::Printf(
        "invalid latency {} == packet.ts={} - conn.synTs={} ; conn.ackTs={} now-ackTs={} "
        "packet.IsIPv4={} conn.lastOpWasARequest={}  packet.AckSeq={}  len(packet.Payload)={} "
        "packet.Flags={}",
        DurationText(latency), now, conn.synTs(), conn.ackTs(),
        DurationText(std::chrono::nanoseconds(now - conn.ackTs())), p.IsIPv4,
        conn.lastOpWasARequest(), p.AckSeq, p.Payload.size(), p.Flags);
  }
}

void TcpConnectionSniffer::dispatch(TcpPacket& p) {
  dispatchOne(p);
  // Quiet connections' gaps are given up on the capture clock: any segment
  // moves it on.
  if (!heldGaps_.empty()) expireHeld(now_);
}

// The steps every segment takes (the key, the lookup, a known
// connection's bookkeeping, the delivery) are inlined here: naming them
// must not add calls to the packet path. Ends, new connections and
// evictions stay calls.
void TcpConnectionSniffer::dispatchOne(TcpPacket& p) {
  const tcpConnectionKey key = connectionKeyOf(p);
  now_ = p.Timestamp;

  // What left the table since the last segment, let go once the lock is
  // released (declared before the lock).
  std::vector<decltype(connections)::node_type> gone;
  std::unique_lock<std::mutex> lock(group->lock());
  if (!retired_.empty()) gone.swap(retired_);
  if (importantConninfos && pendingDelivery) pendingDelivery(*this, lock, key);
  group->countBytes(p.IsRequest, p.Payload.size() + p.HeaderLen);
  if (p.Has(kFlagFIN) || p.Has(kFlagRST)) {
    endByFlag(lock, key, p);
    return;
  }
  const TableEntry entry = findOrInsert(lock, key, p);
  if (entry.conn == nullptr) return;
  const std::shared_ptr<tcpConnection>& conn = *entry.conn;
  if (entry.created) {
    lock.unlock();
    opened(conn, p);
  } else if (!followTracked(lock, conn, p)) {
    return;
  }
  deliver(conn, p);
}

[[gnu::always_inline]] inline tcpConnectionKey TcpConnectionSniffer::connectionKeyOf(TcpPacket& p) const {
  const tcpConnectionKey dst = DstKey(p);
  p.IsRequest = std::find(bindingKeys_.begin(), bindingKeys_.end(), dst) != bindingKeys_.end();
  return p.IsRequest ? SrcKey(p) : dst;
}

void TcpConnectionSniffer::endByFlag(std::unique_lock<std::mutex>& lock, tcpConnectionKey key, TcpPacket& p) {
  auto it = connections.find(key);
  if (it == connections.end()) return;
  const SyncStatus status = it->second->syncStatus();
  if (!p.Has(kFlagRST) && (status == SyncStatus::kSync || status == SyncStatus::kWorker)) {
    // A FIN is part of its direction's bytes: what it carries, and what
    // was sent before it, is reassembled before the connection ends.
    std::shared_ptr<tcpConnection> conn = it->second;
    conn->handedToReassembly();
    lock.unlock();
    handOff(conn, p);
    return;
  }
  // An RST ends the connection at once (the receiver drops what it
  // carries and what it still held out of order), and so does a FIN of a
  // connection no longer followed.
  std::shared_ptr<tcpConnection> conn = it->second;
  retire(it);
  if (idleConnByUsage && idleConnByUsage->Contains(conn->usageListNode())) {
    idleConnByUsage->Remove(conn->usageListNode());
  }
  lock.unlock();
  rememberClosed(conn);
  close(conn);
  sendEvent(p.Has(kFlagFIN) ? ConnectionState::kClosedByFin : ConnectionState::kClosedByRst);
}

bool TcpConnectionSniffer::admits(tcpConnectionKey key, const TcpPacket& p) {
  // What opens a connection: a SYN, or a request with payload (a
  // connection whose start the capture missed); a response alone opens
  // none.
  if (!p.Has(kFlagSYN) && !(p.IsRequest && !p.Payload.empty())) return false;
  // A late copy of a segment of a connection that has closed opens none.
  return !closed_.IsLateCopy(key, p);
}

[[gnu::always_inline]] inline TcpConnectionSniffer::TableEntry TcpConnectionSniffer::findOrInsert(
    std::unique_lock<std::mutex>& lock, tcpConnectionKey key, const TcpPacket& p) {
  auto it = connections.find(key);
  if (it != connections.end()) return TableEntry{&it->second, false};
  return insert(lock, key, p);
}

TcpConnectionSniffer::TableEntry TcpConnectionSniffer::insert(std::unique_lock<std::mutex>& lock, tcpConnectionKey key,
                                                              const TcpPacket& p) {
  if (!admits(key, p)) return TableEntry{};
  // Evicting releases the lock around the close, and a hint may insert a
  // connection meanwhile: evict until there is room, then look again.
  for (;;) {
    auto again = connections.find(key);
    if (again != connections.end()) return TableEntry{&again->second, false};
    if (!idleConnByUsage->Full()) break;
    const uint32_t front = idleConnByUsage->FrontIndex();
    const tcpConnectionKey victim = idleConnByUsage->Remove(front);
    disposeConnection(lock, victim, true, true);
  }
  if (!handlerFactory) return TableEntry{};  // the loop has ended
  auto conn = std::make_shared<tcpConnection>(key);
  conn->setHandler(handlerFactory());
  const std::shared_ptr<tcpConnection>& entry = connections.emplace(key, std::move(conn)).first->second;
  entry->setUsageListNode(idleConnByUsage->PushBack(key));
  return TableEntry{&entry, true};
}

void TcpConnectionSniffer::opened(const std::shared_ptr<tcpConnection>& conn, const TcpPacket& p) {
  if (syncMode == CapSyncMode::kAsync && asyncModeStarter) asyncModeStarter(conn, *this);
  if (p.Has(kFlagSYN) && !p.Has(kFlagACK) && p.IsRequest && p.Payload.empty()) {
    conn->openedBySyn(Nanos(p));
    sendEvent(ConnectionState::kOpenedBySyn);
  } else {
    conn->openedMidStream();
    sendEvent(ConnectionState::kOpenedMidStream);
  }
}

[[gnu::always_inline]] inline bool TcpConnectionSniffer::followTracked(std::unique_lock<std::mutex>& lock,
                                                                     const std::shared_ptr<tcpConnection>& conn,
                                                                     const TcpPacket& p) {
  if (p.Payload.empty() && !p.Has(kFlagSYN)) {
    // A pure acknowledgement.
    conn->notePureAck(p, Nanos(p));
    if (conn->lastOpWasARequest()) idleConnByUsage->MoveToBack(conn->usageListNode());
    if (!conn->heldOrIndexed()) return false;
    conn->handedToReassembly();
    lock.unlock();
    pureAck(conn, p);
    return false;
  }
  idleConnByUsage->MoveToBack(conn->usageListNode());
  conn->handedToReassembly();
  lock.unlock();
  if (conn->followHandshake(p)) measureSynLatency(*conn, p);
  return true;
}

[[gnu::always_inline]] inline void TcpConnectionSniffer::deliver(const std::shared_ptr<tcpConnection>& conn,
                                                               TcpPacket& p) {
  if (!p.Payload.empty()) {
    conn->noteData(p.IsRequest);
    group->markActivity(p.IsRequest);
  }
  handOff(conn, p);
}

void TcpConnectionSniffer::pushed(const std::shared_ptr<tcpConnection>& conn, const stream::PushResult& r) {
  if (r.done) {
    if (conn->decoderStopped()) conn->emptyMessages();
    sendEvent(ConnectionState::kDecoderStopped);
  } else if (r.buffered && !r.closed && syncMode == CapSyncMode::kAuto && asyncModeStarter) {
    asyncModeStarter(conn, *this);
  }
  if (r.closed) closedByFin(conn);
}

void TcpConnectionSniffer::handOff(const std::shared_ptr<tcpConnection>& conn, TcpPacket& p) {
  switch (conn->syncStatus()) {
    case SyncStatus::kSync: {
      const stream::PushResult r = stream::pushPacket(*conn, p, streamLengthLimit);
      if (r.done || r.closed || (r.buffered && syncMode == CapSyncMode::kAuto)) pushed(conn, r);
      break;
    }
    case SyncStatus::kWorker:
      orderedForWorker(conn, [&](stream::InOrderSink sink) { return stream::orderPacket(*conn, p, streamLengthLimit, sink); });
      break;
    default:
      return;  // done, closing or closed: dropped
  }
  if (conn->heldOrIndexed()) reindex(conn);
}

void TcpConnectionSniffer::pureAck(const std::shared_ptr<tcpConnection>& conn, const TcpPacket& p) {
  ordered(conn, [&](stream::InOrderSink sink) {
    stream::orderAck(*conn, p, streamLengthLimit, sink);
    return false;
  });
}

void TcpConnectionSniffer::ordered(const std::shared_ptr<tcpConnection>& conn, stream::OrderingStep step) {
  switch (conn->syncStatus()) {
    case SyncStatus::kSync: {
      const stream::PushResult r = stream::pushOrdered(*conn, streamLengthLimit, step);
      if (r.done || r.closed || (r.buffered && syncMode == CapSyncMode::kAuto)) pushed(conn, r);
      break;
    }
    case SyncStatus::kWorker:
      orderedForWorker(conn, step);
      break;
    default:
      // Nobody decodes it any more: what it held goes.
      stream::dropHeld(*conn);
      break;
  }
  reindex(conn);
}

void TcpConnectionSniffer::orderedForWorker(const std::shared_ptr<tcpConnection>& conn, stream::OrderingStep step) {
  std::optional<stream::OrderedSegment> fin;
  step([&](const TcpPacket& s, bool gapBefore) {
    stream::OrderedSegment seg{pcap::pkt::SavedCopy(s), gapBefore};
    if (s.Has(kFlagFIN)) {
      fin = std::move(seg);  // the last one
      return;
    }
    // Waits while the worker has a full queue; a worker that has ended
    // refuses the segment, which is dropped.
    conn->sendToWorker(WorkerItem(std::move(seg)));
  });
  if (!fin) return;
  // The FIN ends the connection now, as it does on the capture task: what
  // comes after it is no part of it. The worker reassembles the FIN last;
  // one stuck on a full queue is never waited for.
  if (conn->trySendToWorker(WorkerItem(*fin))) {
    closedByFin(conn);
  } else {
    closedByFin(conn, &*fin);
  }
}

absl::Status TcpConnectionSniffer::Run(int64_t maxConn) {
  // A zero or negative max-conn would otherwise become a list of billions
  // of entries when taken as unsigned.
  if (maxConn <= 0 || maxConn > int64_t(UINT32_MAX)) {
    return absl::InvalidArgumentError(fmt::format(
        "invalid list capacity: max-conn must be between 1 and {}, got {}", UINT32_MAX, maxConn));
  }
  idleConnByUsage.emplace(static_cast<uint32_t>(maxConn));
  streamLengthLimit = std::min(streamLengthLimit, stream::kMaxStreamLengthLimit);
  connections.reserve(static_cast<size_t>(std::min<int64_t>(maxConn, 1 << 16)));
  bindingKeys_.clear();
  for (const auto& b : bindings) bindingKeys_.push_back(KeyOfAddr(b));
  {
    std::lock_guard<std::mutex> l(group->lock());
    group->registry()[device] = this;
  }
  {
    // The handle was opened inside the joined namespace already; this only
    // makes sure the capture task itself can join it.
    sys::ps::ScopedNetNamespace netns = sys::ps::NetNamespaces::Global().SetDefaultNetNamespace();
  }

  absl::Status loopError;
  std::optional<process::Fault> fault = process::CatchFault([&] {
    // Faults must not unwind through libpcap's C frames: the callback keeps
    // the first one and asks the loop to stop.
    std::optional<process::Fault> in_loop;
    if (handle) {
      handle->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
        if (in_loop) return true;
        in_loop = process::CatchFault([&] { dispatch(p); });
        return in_loop.has_value();
      });
    }
    if (in_loop) throw *in_loop;
    if (handle) loopError = handle->LoopError();
  });
  if (fault) {
    log::Warnln("TCP sniffer exiting with panic:", device, fault->text(), fault->stack());
  }

  (void)process::CatchFault([&] {
    std::vector<std::shared_ptr<tcpConnection>> open;
    {
      std::lock_guard<std::mutex> l(group->lock());
      handlerFactory = nullptr;
      for (auto& [k, c] : connections) open.push_back(c);
    }
    for (auto& c : open) {
      stream::dropHeld(*c);
      close(c);
    }
    heldGaps_.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (activeAsyncConns.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (int32_t n = activeAsyncConns.load(); n > 0) {
      log::Warnf("[{}] TCP sniffer: exiting with {} async conns still active", device, n);
    } else {
      log::Debugf("[{}] TCP sniffer: exiting", device);
    }
    std::lock_guard<std::mutex> l(group->lock());
    connections.clear();
    retired_.clear();
    idleConnByUsage.reset();
  });

  {
    std::lock_guard<std::mutex> l(group->lock());
    auto& registry = group->registry();
    auto it = registry.find(device);
    if (it != registry.end() && it->second == this) registry.erase(it);
    if (handle) {
      (void)process::CatchFault([&] { handle->Close(); });
      handle.reset();
    }
    if (exitedQueue) {
      exitedQueue->close();
      exitedQueue.reset();
    }
  }
  (void)process::CatchFault([this] { group->BreakLoops(); });
  if (!loopError.ok()) {
    return absl::Status(loopError.code(), fmt::format("capture on {} failed: {}", device, std::string(loopError.message())));
  }
  return absl::OkStatus();
}

absl::StatusOr<pcap::pkt::Stat> TcpConnectionSniffer::GetPacketStats() {
  std::lock_guard<std::mutex> l(group->lock());
  auto& registry = group->registry();
  auto it = registry.find(device);
  if (it == registry.end() || !handle) return absl::OutOfRangeError("EOF");
  absl::StatusOr<pcap::pkt::Stat> st = handle->GetStats();
  if (st.ok()) st->ConnTracked = static_cast<uint32_t>(connections.size());
  return st;
}

}  // namespace zq::agents::proto::tcp::sniffer

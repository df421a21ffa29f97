// TcpConnectionSniffer: one capture source (a live device, a capture file
// or the capture helper's stream) and its table of client connections.
//
// Run is the capture loop: the packet source calls the dispatcher once per
// decoded TCP segment. The dispatcher decides the direction (a segment to
// one of the bindings is a request), finds or creates the client connection
// (the table is bounded by a least-recently-used list of max-conn entries),
// reports connection events and SYN-to-first-response latencies, and hands
// the segment to the connection's reassembly.
//
// Held data: segments that reassembly holds behind gaps are indexed by the
// age of their direction's front gap. After every segment the dispatcher
// gives up gaps older than the hold time (so a connection that has gone
// quiet does not keep its bytes, nor its last statement's event, for
// good), then, while the process's held data is over `heldBudget`, the
// oldest gaps of this sniffer, counted as such (discard_log.h). Pure
// acknowledgements run reassembly's acknowledgement and time rules on a
// connection that holds something.
//
// Closed connections: a connection that ends by FIN or RST is remembered
// (closed_connections.h) so that late copies of its segments are dropped
// instead of opening a new connection.
//
// Locking: the sniffers of one capture group (capture_group.h) share one
// mutex, the group's capture lock. It guards the group's registry of
// running sniffers, each sniffer's table, usage list and handler factory,
// and the byte counters. The dispatcher holds it
// only from the key lookup until the connection is found or created, never
// across a handler call, reassembly, a queue hand-off, an event send or a
// close. Event and latency sends block while their queue is full.
//
// Lifetime: a sniffer must outlive its Run. The frame sets the public
// fields before Run and does not touch them while it runs. Destroying a
// sniffer waits for its connection workers to end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agents/proto/pcap/pkt/stat.h"
#include "agents/proto/tcp/sniffer/capture_group.h"
#include "agents/proto/tcp/sniffer/closed_connections.h"
#include "agents/proto/tcp/sniffer/connection_hints.h"
#include "agents/proto/tcp/sniffer/connection_worker.h"
#include "agents/proto/tcp/sniffer/packet_generator.h"
#include "agents/proto/tcp/sniffer/tcp_connection.h"
#include "agents/proto/tcp/stream/tcp_connection_handler.h"
#include "agents/proto/utils/u64dllist/list.h"
#include "core/sync/chan.h"
#include "xnet/addr.h"

namespace zq::agents::proto::tcp::sniffer {

using ConnectionEventQueue = core::sync::Chan<ConnectionState>;
using SynLatencyQueue = core::sync::Chan<std::chrono::nanoseconds>;
using ExitedQueue = core::sync::Chan<bool>;

class TcpConnectionSniffer;

// Starts a connection's worker (capture modes async and auto). Without one
// connections stay on the capture task.
using AsyncModeStarter =
    std::function<void(const std::shared_ptr<tcpConnection>&, TcpConnectionSniffer&)>;

// Delivers the pending hints and disposals of a sniffer at its next
// segment, with the capture lock held.
using PendingDelivery = std::function<void(TcpConnectionSniffer&, std::unique_lock<std::mutex>&,
                                           tcpConnectionKey current)>;

class TcpConnectionSniffer {
 public:
  TcpConnectionSniffer() = default;
  TcpConnectionSniffer(const TcpConnectionSniffer&) = delete;
  TcpConnectionSniffer& operator=(const TcpConnectionSniffer&) = delete;
  ~TcpConnectionSniffer();

  // Runs the capture loop on the calling task until it ends, then closes
  // every connection, waits (at most 5 s) for connection workers,
  // unregisters, closes the handle and the exited queue, and breaks the
  // loop of every other sniffer of its group. A fault in the loop or in the code it runs is
  // logged ("TCP sniffer exiting with panic:") and ends the capture
  // normally. max-conn must be 1 to 4294967295; anything else is refused
  // before the capture starts. A capture that libpcap ends with an error
  // (a capture file cut mid-record or with a bad record length) returns
  // that error, after the same clean-up. The connection list grows with the
  // connections tracked, so a large max-conn costs nothing until used.
  absl::Status Run(int64_t maxConn);

  // The handle's statistics with ConnTracked filled, while this sniffer is
  // the registered one for its device; otherwise an out-of-range ("EOF")
  // error, which ends the caller's statistics task.
  absl::StatusOr<pcap::pkt::Stat> GetPacketStats();

  // --- set by the constructors and the frame before Run ---
  std::shared_ptr<TcpPacketGenerator> handle;
  stream::TcpConnectionHandlerFactory handlerFactory;
  std::vector<xnet::IPPort> bindings;
  std::string device;
  std::shared_ptr<ConnectionEventQueue> ConnectionEvent;
  std::shared_ptr<SynLatencyQueue> synResponseQueue;
  std::shared_ptr<ExitedQueue> exitedQueue;  // capture helper only
  bool supportIPv6 = false;
  bool reportIncompletePayload = false;  // always off; no effect
  CapSyncMode syncMode = CapSyncMode::kSync;
  bool captureResponses = true;
  // Segments buffered per direction and message (see pushPacket); taken
  // up to stream::kMaxStreamLengthLimit.
  int64_t streamLengthLimit = stream::kDefaultStreamLengthLimit;
  // Bytes of held data (stream::HeldCharged, the whole process's) beyond
  // which this sniffer gives up its oldest gaps.
  uint64_t heldBudget = stream::kDefaultHeldBudget;
  // Set by the constructors from the capture settings; empty: none.
  AsyncModeStarter asyncModeStarter = setAsyncMode;
  PendingDelivery pendingDelivery = deliverImportantConninfos;
  // The pool the workers run on; null: the group's.
  core::sync::StrandPool* workerPool = nullptr;
  // The sniffers this one runs with (the frame hands one to all of them);
  // a group of its own unless given.
  std::shared_ptr<CaptureGroup> group = std::make_shared<CaptureGroup>();

  // Running connection workers.
  std::atomic<int32_t> activeAsyncConns{0};

  // --- for the connection workers and hints (capture lock held) ---
  // Removes the key's connection from the table, closes it (releasing the
  // lock around the close when asked) and sends 6 (evicted), 7 (made from
  // a hint) or 8. REQUIRES: the key is no longer in the usage list;
  // releaseLock only on the capture task (it drops what ordering holds).
  void disposeConnection(std::unique_lock<std::mutex>& lock, tcpConnectionKey key, bool evicted,
                         bool releaseLock);
  // A connection leaving the table; never called with the capture lock.
  // `fin`: the FIN segment (saved) that closes a worker connection whose
  // queue is full, reassembled by the worker last.
  void close(const std::shared_ptr<tcpConnection>& conn, const stream::OrderedSegment* fin = nullptr);
  // Removes the connection from the table and the usage list when the
  // table still maps its key to it; takes the capture lock. True when it did.
  bool forget(const std::shared_ptr<tcpConnection>& conn);
  // Reassembly reached a FIN of the connection in sequence (on the capture
  // task): it leaves the table, is remembered as closed, is closed, and
  // event 4 is sent.
  void closedByFin(const std::shared_ptr<tcpConnection>& conn, const stream::OrderedSegment* fin = nullptr);

  // Under the capture lock. While the capture loop runs, an entry leaves
  // only through retire().
  std::unordered_map<tcpConnectionKey, std::shared_ptr<tcpConnection>> connections;
  std::optional<utils::u64dllist::List> idleConnByUsage;
  // Pending hint deliveries (true) and disposals (false), by key.
  std::optional<std::unordered_map<tcpConnectionKey, bool>> importantConninfos;
  uint32_t lastHintSweepTs = 0;

  // The dispatcher's work for one segment; the capture loop calls it.
  void dispatch(pcap::pkt::TcpPacket& packet);

  // Takes the entry out of the table, under the capture lock, from any
  // task. The entry itself (the table's pointer, at its address) lives on
  // until the capture task's next segment: the segment being dispatched
  // refers to its connection through the table's pointer, without a
  // reference of its own, also after the lock is released. (What waits
  // there is bounded by the table: each one left it.)
  void retire(decltype(connections)::iterator it) { retired_.push_back(connections.extract(it)); }

 private:
  void sendEvent(ConnectionState s);
  // The dispatcher's work on one segment: its connection's key, the
  // connection found or let in, the segment delivered.
  void dispatchOne(pcap::pkt::TcpPacket& packet);
  // Sets the segment's direction; the key of its client endpoint.
  tcpConnectionKey connectionKeyOf(pcap::pkt::TcpPacket& packet) const;
  // A FIN or RST (under the capture lock, released here): a FIN of a
  // followed connection goes to reassembly, anything else ends it.
  void endByFlag(std::unique_lock<std::mutex>& lock, tcpConnectionKey key, pcap::pkt::TcpPacket& packet);
  // The admission policy: whether a segment of a key not in the table
  // opens a connection.
  bool admits(tcpConnectionKey key, const pcap::pkt::TcpPacket& packet);
  struct TableEntry {
    // The table's pointer (kept alive by retire() until the next segment);
    // null: the segment is not followed.
    const std::shared_ptr<tcpConnection>* conn = nullptr;
    bool created = false;
  };
  // The key's connection, or a new one when admitted (evicting the least
  // recently used one when the table is full); under the capture lock,
  // released around an eviction.
  TableEntry findOrInsert(std::unique_lock<std::mutex>& lock, tcpConnectionKey key,
                          const pcap::pkt::TcpPacket& packet);
  // findOrInsert's key not in the table: admitted, made and inserted.
  TableEntry insert(std::unique_lock<std::mutex>& lock, tcpConnectionKey key, const pcap::pkt::TcpPacket& packet);
  // A new connection's start (outside the lock): its worker in async mode,
  // its opening event.
  void opened(const std::shared_ptr<tcpConnection>& conn, const pcap::pkt::TcpPacket& packet);
  // A known connection's bookkeeping for the segment (releases the lock).
  // False when nothing more is to be done: a pure acknowledgement, run
  // through the ordering rules here when something is held.
  bool followTracked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<tcpConnection>& conn,
                     const pcap::pkt::TcpPacket& packet);
  // The segment goes to the connection's reassembly (outside the lock).
  void deliver(const std::shared_ptr<tcpConnection>& conn, pcap::pkt::TcpPacket& packet);
  void handOff(const std::shared_ptr<tcpConnection>& conn, pcap::pkt::TcpPacket& packet);
  // What pushPacket answered, on the capture task.
  void pushed(const std::shared_ptr<tcpConnection>& conn, const stream::PushResult& r);
  // An ordering step (stream::orderPacket, orderAck or giveUpGap) for the
  // connection, on the capture task: what it hands on goes through the
  // message logic here, or to the connection's worker; then the index of
  // held gaps follows.
  void ordered(const std::shared_ptr<tcpConnection>& conn, stream::OrderingStep step);
  // The step for a worker connection: its in-order segments are queued;
  // once a FIN is reached the connection leaves the table, as on the
  // capture task.
  void orderedForWorker(const std::shared_ptr<tcpConnection>& conn, stream::OrderingStep step);
  void measureSynLatency(tcpConnection& conn, const pcap::pkt::TcpPacket& packet);
  // A pure acknowledgement of a connection that holds something.
  void pureAck(const std::shared_ptr<tcpConnection>& conn, const pcap::pkt::TcpPacket& packet);
  // The connection's entries in the index of held gaps, after a step.
  void reindex(const std::shared_ptr<tcpConnection>& conn);
  // Gives up gaps older than the hold time at capture time `now`, then the
  // oldest while over the budget.
  void expireHeld(pcap::pkt::PacketTime now);
  // What ordering knew of a connection ending by FIN or RST, kept for its
  // late copies; then what it held is dropped.
  void rememberClosed(const std::shared_ptr<tcpConnection>& conn);

  std::vector<tcpConnectionKey> bindingKeys_;

  // The capture time of the segment being dispatched.
  pcap::pkt::PacketTime now_{};
  // Entries taken out of the table since the capture task's last segment
  // (under the capture lock).
  std::vector<decltype(connections)::node_type> retired_;
  ClosedConnections closed_;
  // Directions holding segments behind a gap, by the age of their front
  // gap (the earliest arrival still held).
  struct HeldGap {
    pcap::pkt::PacketTime since;
    std::shared_ptr<tcpConnection> conn;
    bool request;
  };
  struct HeldGapKey {
    pcap::pkt::PacketTime since;
    const tcpConnection* conn;
    bool request;
  };
  struct HeldGapOrder {
    using is_transparent = void;
    static HeldGapKey key(const HeldGap& g) { return {g.since, g.conn.get(), g.request}; }
    static HeldGapKey key(const HeldGapKey& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const HeldGapKey x = key(a), y = key(b);
      if (x.since != y.since) return x.since < y.since;
      if (x.conn != y.conn) return std::less<const tcpConnection*>()(x.conn, y.conn);
      return x.request < y.request;
    }
  };
  std::pmr::unsynchronized_pool_resource heldPool_;
  std::pmr::set<HeldGap, HeldGapOrder> heldGaps_{&heldPool_};
};

// The list itself when not empty, else the default device list, sorted.
std::vector<std::string> getDeviceList(std::vector<std::string> devices);

}  // namespace zq::agents::proto::tcp::sniffer

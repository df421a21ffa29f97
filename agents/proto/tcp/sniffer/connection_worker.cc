#include "agents/proto/tcp/sniffer/connection_worker.h"

#include <mutex>
#include <optional>
#include <thread>

#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "core/sync/hand_off.h"
#include "log/log.h"
#include "process/fault.h"

namespace zq::agents::proto::tcp::sniffer {
namespace {

using pcap::pkt::TcpPacket;

// What one worker keeps across its runs; used by its strand only.
struct Worker {
  std::shared_ptr<tcpConnection> conn;
  TcpConnectionSniffer* sniffer = nullptr;  // outlives its workers (see its destructor)
  bool done = false;              // the decoder stopped tracking
  std::optional<process::Fault> fault;
};

bool handleItem(Worker& w, WorkerItem& item) {
  if (auto* note = std::get_if<stream::ConnectionNotePtr>(&item)) {
    // Delivered by reassembly when the connection's next message begins.
    w.conn->conninfo().Store(std::move(*note));
    return true;
  }
  stream::OrderedSegment& seg = std::get<stream::OrderedSegment>(item);
  if (w.done) return true;  // dropped until the connection closes
  stream::PushResult r;
  // The capture task put the segments in order and ends the connection at
  // its FIN; here they go through the message logic.
  w.fault = process::CatchFault(
      [&] { r = stream::pushInOrder(*w.conn, seg.packet, seg.gapBefore, w.sniffer->streamLengthLimit); });
  if (w.fault) return false;
  if (r.done) {
    w.done = true;
    if (w.conn->decoderStopped()) w.conn->emptyMessages();
    if (w.sniffer->ConnectionEvent) w.sniffer->ConnectionEvent->send(ConnectionState::kDecoderStopped);
  }
  return true;
}

void finishWorker(Worker& w) {
  tcpConnection& c = *w.conn;
  TcpConnectionSniffer& s = *w.sniffer;
  if (w.fault) {
    log::Warnln("Recovered from panic:", s.device, w.fault->text(), w.fault->stack());
    s.forget(w.conn);
  }
  // A fault while cleaning up ends nothing more than the connection, which
  // ends anyway: it is logged, and the counters still end right.
  if (std::optional<process::Fault> cleanup = process::CatchFault([&] {
    if (c.handler()) {
      if (!w.done) {
        // The FIN of a close that did not wait for a full queue comes last;
        // after a fault of the worker's own nothing is decoded any more.
        if (!w.fault && c.finSegment()) {
          (void)stream::pushInOrder(c, c.finSegment()->packet, c.finSegment()->gapBefore, s.streamLengthLimit);
        }
        // What ordering still holds is the capture task's to drop.
        stream::pushFIN(c);
      }
    }
    c.clearDecoder();
  })) {
    log::Warnln("Recovered from panic:", s.device, cleanup->text(), cleanup->stack());
  }
  if (std::optional<process::Fault> gone = process::CatchFault([&] { c.dropHandler(); })) {
    log::Warnln("Recovered from panic:", s.device, gone->text(), gone->stack());
  }
  c.emptyMessages();
  c.markClosed();
  // The connection's last events go before anyone can see it ended (the
  // end of a replay closes the event queue once no worker is left).
  core::sync::FlushHandOffs();
  // Last: once the count is 0 the sniffer may be destroyed.
  s.activeAsyncConns.fetch_sub(1);
}

}  // namespace

void setAsyncMode(const std::shared_ptr<tcpConnection>& conn, TcpConnectionSniffer& s) {
  // Events this task still holds (the connection's earlier ones among
  // them) go before any its worker makes.
  core::sync::FlushHandOffs();
  auto w = std::make_shared<Worker>();
  w->conn = conn;
  w->sniffer = &s;
  core::sync::StrandPool& pool = s.workerPool != nullptr ? *s.workerPool : s.group->Workers();
  // The strand holds the worker, which holds the connection, which holds
  // the strand: the cycle ends with the strand, which releases both.
  conn->startWorker(PacketStrand::Make(
      pool, kPacketQueueCapacity, [w](WorkerItem& item) { return handleItem(*w, item); }, [w] { finishWorker(*w); }));
  s.activeAsyncConns.fetch_add(1);
}

}  // namespace zq::agents::proto::tcp::sniffer

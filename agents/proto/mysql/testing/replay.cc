/*
 * Replays a pcap file the way the live capture would. CycleOf flattens each QueryEvent into a
 * Cycle. Reassembler stands in for the connection table and routes each TCP segment to a
 * per-client ReassemblyState with its own handler from the factory. ReplayCapture decodes every
 * packet on the server port and pushes it. After each packet it drains the event queue into the
 * result, and at the end it closes every open stream and drains once more.
 */
#include "agents/proto/mysql/testing/replay.h"

#include <pcap/pcap.h>

#include <map>
#include <string>

#include "agents/proto/pcap/pkt/decode.h"
#include "agents/proto/tcp/sniffer/closed_connections.h"
#include "agents/proto/tcp/sniffer/connection_key.h"
#include "agents/proto/tcp/stream/reassembly.h"

namespace zq::agents::proto::mysql {

Cycle CycleOf(const query::QueryEvent& e) {
  Cycle c;
  const std::string_view action = e.Action();
  // The action is tested before the verb, so prepare, execute and close win over any verb.
  if (action == "prepare") {
    c.command = MySQLProtocolCommand::kStmtPrepare;
  } else if (action == "execute") {
    c.command = MySQLProtocolCommand::kStmtExecute;
  } else if (action == "close") {
    c.command = MySQLProtocolCommand::kStmtClose;
  } else if (e.Verb() == "login") {
    c.command = MySQLProtocolCommand::kInitDb;
  } else if (e.Verb() == "protocol") {
    // A protocol event matches the command among ids 0 to 31 whose CommandText equals its digest.
    // If several match, the last one wins. If none does, the command stays kNone.
    for (uint8_t i = 0; i < 32; ++i) {
      if (CommandText(MySQLProtocolCommand(i)) == e.Digest()) c.command = MySQLProtocolCommand(i);
    }
  } else {
    c.command = MySQLProtocolCommand::kQuery;
  }
  c.queryID = e.QueryID();
  // An empty id becomes 0. std::stoul throws on any other non-numeric text, and the error code
  // below is parsed the same way.
  c.connectionId = static_cast<uint32_t>(e.ConnectionId().empty() ? 0 : std::stoul(e.ConnectionId()));
  c.action = e.Action();
  c.verb = e.Verb();
  c.text = e.Text();
  c.digest = e.Digest();
  c.user = e.User();
  c.database = e.Database();
  c.origin = e.Origin();
  c.timestamp = e.Timestamp();
  c.duration = e.Duration();
  c.affectedRows = e.AffectedRows();
  c.truncated = e.DigestIsTruncated();
  c.warnings = e.Warnings();
  c.error = static_cast<uint16_t>(e.Error().empty() ? 0 : std::stoul(e.Error()));
  // The three index and slow-query booleans are packed back into their server status bits.
  c.flags = static_cast<uint16_t>((e.BadIndexFlag() ? kStatusNoGoodIndexUsed : 0) |
                                  (e.NoIndexFlag() ? kStatusNoIndexUsed : 0) |
                                  (e.SlowQueryFlag() ? kStatusQueryWasSlow : 0));
  c.tags = e.Tags();
  c.textEmptyReason = e.TextEmptyReason();
  return c;
}

}  // namespace zq::agents::proto::mysql

namespace zq::agents::proto::mysql::testing {

namespace {

using pcap::pkt::TcpPacket;

// A stand-in for the connection table: connections keyed by the client's
// endpoint, each reassembled by the capture layer's own pushPacket; the
// table's memory of closed connections keeps late copies from opening one.
class Reassembler {
 public:
  Reassembler(std::shared_ptr<EventSink> sink, DecoderContext context, int64_t streamLimit)
      : factory_(MySQLHandlerFactory(std::move(sink), std::move(context), "replay")), streamLimit_(streamLimit) {}

  void Push(const TcpPacket& p) {
    // Both directions key on the client endpoint, so a request and its response reach the same
    // connection.
    const std::string key = p.IsRequest ? p.GetSrc() : p.GetDst();
    auto it = conns_.find(key);
    // An RST ends even a connection that was given up. When no connection exists, the RST is
    // ignored.
    if (p.Has(pcap::pkt::kFlagRST)) {
      // Ends the connection at once; what it carries is never decoded.
      if (it != conns_.end()) finish(it, p.Timestamp);
      return;
    }
    const bool syn = p.Has(pcap::pkt::kFlagSYN);
    const bool fin = p.Has(pcap::pkt::kFlagFIN);
    if (fin && it == conns_.end()) return;
    // Bare ACKs carry nothing to reassemble.
    if (p.Payload.empty() && !syn && !fin) return;
    if (it == conns_.end()) {
      // As in the table: only a SYN or a request opens a connection, and
      // not when it is a late copy of one that has closed.
      if (!syn && !(p.IsRequest && !p.Payload.empty())) return;
      const tcp::sniffer::tcpConnectionKey k = p.IsRequest ? tcp::sniffer::SrcKey(p) : tcp::sniffer::DstKey(p);
      // The check runs against connections closed earlier, so a retransmission after a FIN or RST
      // cannot start a new handler.
      if (closed_.IsLateCopy(k, p)) return;
      auto c = std::make_unique<Conn>();
      c->key = k;
      c->setHandler(factory_());
      it = conns_.emplace(key, std::move(c)).first;
    }
    Conn& c = *it->second;
    // Once the handler has given up, its segments are dropped. Only a FIN takes the connection out
    // of the table.
    if (c.done) {
      if (fin) finish(it, p.Timestamp);
      return;
    }
    // A FIN ends the connection once it is reached in sequence.
    const tcp::stream::PushResult r = tcp::stream::pushPacket(c, p, streamLimit_);
    // A connection is counted once, when the handler first gives up. The count becomes
    // stoppedTracking.
    if (r.done) {
      c.done = true;
      ++stopped;
    }
    if (r.closed) finish(it, p.Timestamp);
  }

  void End() {
    // Connections still open get a final flush but no OnClear, and they stay in the map.
    for (auto& [k, c] : conns_) {
      if (!c->done) tcp::stream::pushClose(*c);
    }
  }

  int stopped = 0;

 private:
  struct Conn : tcp::stream::ReassemblyState {
    bool done = false;
    tcp::sniffer::tcpConnectionKey key{};
  };
  tcp::sniffer::ClosedConnections closed_;

  tcp::stream::TcpConnectionHandlerFactory factory_;
  int64_t streamLimit_;
  std::map<std::string, std::unique_ptr<Conn>> conns_;

  // The connection leaves the table: flush, then OnClear.
  void finish(std::map<std::string, std::unique_ptr<Conn>>::iterator it, pcap::pkt::PacketTime at) {
    // The ends are remembered before the erase so that later copies are seen as late.
    closed_.Remember(it->second->key, tcp::sniffer::ClosedConnections::EndsOf(*it->second), at);
    // A handler that gave up is neither flushed nor cleared.
    if (!it->second->done) {
      tcp::stream::pushClose(*it->second);
      it->second->handler()->OnClear();
    }
    conns_.erase(it);
  }
};

}  // namespace

ReplayResult ReplayCapture(const std::string& path, const ReplayOptions& opts, std::string* error) {
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* pc = pcap_open_offline(path.c_str(), errbuf);
  if (!pc) {
    *error = errbuf;
    return {};
  }
  // Drained after every segment, so the decoder's blocking send never waits.
  auto events = query::NewQueryEventQueue(1 << 16);
  Reassembler re(std::make_shared<QueueSink>(events, opts.logins), DecoderContext::From(opts.settings),
                 opts.streamLimit);
  ReplayResult out;
  auto drain = [&] {
    while (auto e = events->try_recv()) out.cycles.push_back(CycleOf(**e));
  };
  const int link = pcap_datalink(pc);
  pcap_pkthdr* hdr;
  const u_char* data;
  // The loop stops at the end of the file and on a read error alike.
  while (pcap_next_ex(pc, &hdr, &data) == 1) {
    TcpPacket p;
    if (pcap::pkt::NewPacketAllocless(*hdr, std::span<const uint8_t>(data, hdr->caplen), link, p) !=
        pcap::pkt::kDecodeOk) {
      continue;
    }
    if (p.Dest != opts.serverPort && p.Source != opts.serverPort) continue;
    // The direction is set by the destination port alone. A packet whose ports both equal
    // serverPort counts as a request.
    p.IsRequest = p.Dest == opts.serverPort;
    ++out.packets;
    re.Push(p);
    drain();
  }
  pcap_close(pc);
  // The flushes at End can emit more events, so the queue is drained again after it.
  re.End();
  drain();
  out.stoppedTracking = re.stopped;
  return out;
}

}  // namespace zq::agents::proto::mysql::testing

#include "agents/proto/tcp/sniffer/closed_connections.h"

#include <atomic>

#include "log/log.h"

namespace zq::agents::proto::tcp::sniffer {
namespace {

using pcap::pkt::TcpPacket;
using stream::SeqBefore;
using stream::SeqEnd;

std::atomic<uint64_t> g_lateCopies{0};

ClosedConnections::DirectionEnd endOf(const stream::DirectionOrder& o) {
  ClosedConnections::DirectionEnd d;
  d.synSeen = o.synSeen;
  d.isn = o.isn;
  if (!o.known) return d;
  d.known = true;
  d.end = o.next;
  // What was held behind a gap was seen too: its copies are no new bytes.
  if (!o.held.empty() && SeqBefore(d.end, o.held.end())) d.end = o.held.end();
  return d;
}

bool copyOf(const ClosedConnections::DirectionEnd& d, const TcpPacket& p) {
  if (p.Has(pcap::pkt::kFlagSYN)) return d.synSeen && p.Seq == d.isn;
  if (!d.known) return false;
  const uint32_t end = SeqEnd(p);
  // At or below the end, and not so far below it that it is another
  // stream's.
  return !SeqBefore(d.end, end) && d.end - end <= stream::kSequenceWindow;
}

void countLateCopy(tcpConnectionKey key, const TcpPacket& p) {
  if (g_lateCopies.fetch_add(1, std::memory_order_relaxed) != 0) return;
  // The first of the process tells what happens; the rest are counted.
  log::Printf(
      "TCP sniffer: dropped a late copy (seq {}, {} bytes{}) of a segment of the closed connection of {} (key {}); "
      "later ones are counted, not logged",
      p.Seq, p.Payload.size(), p.Has(pcap::pkt::kFlagSYN) ? ", SYN" : "", p.IsRequest ? p.GetSrc() : p.GetDst(), key);
}

}  // namespace

ClosedConnections::Ends ClosedConnections::EndsOf(const stream::ReassemblyState& conn) {
  return Ends{endOf(conn.order(true)), endOf(conn.order(false))};
}

void ClosedConnections::Remember(tcpConnectionKey key, const Ends& ends, pcap::pkt::PacketTime at) {
  if (capacity_ == 0) return;
  expire(at);
  const uint64_t serial = ++serial_;
  byKey_.insert_or_assign(key, Entry{ends, at, serial});
  order_.emplace_back(key, serial);
  expire(at);
}

bool ClosedConnections::IsLateCopy(tcpConnectionKey key, const TcpPacket& p) {
  if (byKey_.empty()) return false;
  expire(p.Timestamp);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return false;
  const DirectionEnd& d = p.IsRequest ? it->second.ends.request : it->second.ends.response;
  if (copyOf(d, p)) {
    countLateCopy(key, p);
    return true;
  }
  // A new connection on the endpoint: the old one is over for good.
  byKey_.erase(it);
  return false;
}

void ClosedConnections::expire(pcap::pkt::PacketTime now) {
  while (!order_.empty()) {
    const auto [key, serial] = order_.front();
    auto it = byKey_.find(key);
    if (it != byKey_.end() && it->second.serial == serial) {
      if (byKey_.size() <= capacity_ && now - it->second.at <= lifetime_) break;
      byKey_.erase(it);
    }
    order_.pop_front();
  }
}

uint64_t LateCopiesDropped() { return g_lateCopies.load(std::memory_order_relaxed); }

}  // namespace zq::agents::proto::tcp::sniffer

#include "agents/proto/mysql/testing/replay.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <tuple>

#include "agents/proto/pcap/pkt/decode.h"

namespace zq::agents::proto::mysql {

Cycle CycleOf(const query::QueryEvent& e) {
  Cycle c;
  const std::string_view action = e.Action();
  if (action == "prepare") {
    c.command = MySQLProtocolCommand::kStmtPrepare;
  } else if (action == "execute") {
    c.command = MySQLProtocolCommand::kStmtExecute;
  } else if (action == "close") {
    c.command = MySQLProtocolCommand::kStmtClose;
  } else if (e.Verb() == "login") {
    c.command = MySQLProtocolCommand::kInitDb;
  } else if (e.Verb() == "protocol") {
    for (uint8_t i = 0; i < 32; ++i) {
      if (CommandText(MySQLProtocolCommand(i)) == e.Digest()) c.command = MySQLProtocolCommand(i);
    }
  } else {
    c.command = MySQLProtocolCommand::kQuery;
  }
  c.queryID = e.QueryID();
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
  c.warnings = e.Warnings();
  c.error = static_cast<uint16_t>(e.Error().empty() ? 0 : std::stoul(e.Error()));
  c.tags = e.Tags();
  c.textEmptyReason = e.TextEmptyReason();
  return c;
}

}  // namespace zq::agents::proto::mysql

namespace zq::agents::proto::mysql::testing {

namespace {

using pcap::pkt::TcpPacket;
using tcp::sniffer::tcpStream;

struct Conn {
  tcpStream req, resp;
  uint32_t nextSeq = 0;
  bool pr = false;
  bool done = false;
  std::unique_ptr<MySQLConnectionState> h;
};

class Reassembler {
 public:
  Reassembler(std::shared_ptr<query::QueryEventQueue> events, int limit) : events_(std::move(events)), limit_(limit) {}

  void Push(const TcpPacket& in) {
    auto key = std::make_tuple(in.IsRequest ? in.SrcAddr0 : in.DstAddr0,
                               in.IsRequest ? in.Source : in.Dest);
    auto& c = conns_[key];
    if (!c.h) c.h = std::make_unique<MySQLConnectionState>(events_);
    if (c.done) return;
    if (in.Has(pcap::pkt::kFlagFIN) || in.Has(pcap::pkt::kFlagRST)) {
      if (!in.Payload.empty()) push(c, in);
      flush(c);
      c.h->OnClear();
      c.req.lastAck = c.resp.lastAck = c.req.lastSeq = c.resp.lastSeq = 0;
      return;
    }
    if (in.Payload.empty() && !in.Has(pcap::pkt::kFlagSYN)) return;
    push(c, in);
  }

  void End() {
    for (auto& [k, c] : conns_) {
      if (!c.done) flush(c);
    }
  }

  int stopped = 0;

 private:
  void flushOne(Conn& c, tcpStream& s, bool request) {
    if (s.packets.size() > 1) {
      for (;;) {
        if (s.packets.empty() || s.packets.front().Payload.empty()) break;
        const size_t n = s.packets.size();
        TcpReader r(&s);
        auto ts = s.packets.back().Timestamp;
        if (request) {
          c.h->OnRequest(ts, r);
          c.pr = false;
        } else {
          c.h->OnResponse(ts, r);
          c.pr = true;
        }
        if (!(s.packets.size() < n && !s.packets.empty())) break;
      }
    }
    s.Empty();
  }

  void flush(Conn& c) {
    flushOne(c, c.req, true);
    flushOne(c, c.resp, false);
  }

  void push(Conn& c, const TcpPacket& in) {
    TcpPacket p = pcap::pkt::SavedCopy(in);
    tcpStream& mine = p.IsRequest ? c.req : c.resp;
    tcpStream& other = p.IsRequest ? c.resp : c.req;
    if (p.Has(pcap::pkt::kFlagSYN)) {
      flush(c);
      c.h->OnClear();
      c.pr = false;
      if (p.IsRequest) c.nextSeq = p.Seq + 1;
      return;
    }
    size_t pos = 0;
    const bool boundary = !other.packets.empty() || p.AckSeq != mine.lastAck || (p.IsRequest && c.pr);
    if (boundary) {
      const bool mineHeld = !mine.packets.empty();
      if (!mine.packets.empty() || !other.packets.empty()) {
        flush(c);
        if (p.IsRequest) {
          c.h->OnReset();
          c.pr = false;
          c.nextSeq = 0;
        } else if (mineHeld || c.pr) {
          c.h->OnReset();
          c.pr = false;
        }
      } else if (p.IsRequest || c.pr) {
        c.h->OnReset();
        c.pr = false;
      }
      other.Empty();
      mine.Empty();
      mine.lastAck = p.AckSeq;
      mine.lastSeq = p.Seq;
    } else if (!mine.packets.empty()) {
      if (limit_ != 0 && int(mine.packets.size()) >= limit_) {
        if (!mine.packets.front().Payload.empty()) {
          for (auto& q : mine.packets) q.DropPayload();
        }
        return;
      }
      if (mine.packets.back().Seq < p.Seq) {
        mine.lastSeq = p.Seq;
        pos = mine.packets.size();
      } else {
        auto it = std::lower_bound(mine.packets.begin(), mine.packets.end(), p.Seq,
                                   [](const TcpPacket& a, uint32_t s) { return a.Seq < s; });
        if (it != mine.packets.end() && it->Seq == p.Seq) return;
        pos = size_t(it - mine.packets.begin());
        if (pos == 0) {
          flush(c);
          c.h->OnClear();
          c.pr = false;
          other.Empty();
          c.nextSeq = 0;
        }
      }
    } else {
      if (p.Seq == mine.lastSeq && mine.lastSeq != 0) return;
      mine.lastSeq = p.Seq;
    }
    if (p.IsRequest) {
      mine.packets.insert(mine.packets.begin() + long(pos), p);
      if (pos == 0) {
        TcpReader r(&mine);
        auto res = c.h->OnRequest(p.Timestamp, r);
        if (res == DecoderResponse::kConsumed) mine.Empty();
        if (res == DecoderResponse::kStopTracking) {
          mine.Empty();
          c.done = true;
          ++stopped;
        }
      }
      other.Empty();
      c.pr = false;
      const uint32_t end = p.Seq + uint32_t(p.Payload.size());
      if (p.Seq < end) {
        c.nextSeq = std::max(c.nextSeq, end);
      } else {
        c.nextSeq = end;
      }
      return;
    }
    if (c.nextSeq == p.AckSeq) {
      mine.packets.insert(mine.packets.begin() + long(pos), p);
      if (pos == 0) {
        TcpReader r(&mine);
        if (c.h->OnResponse(p.Timestamp, r) == DecoderResponse::kConsumed) mine.Empty();
      }
      other.Empty();
      c.pr = true;
      return;
    }
    flush(c);
    c.h->OnReset();
    c.pr = false;
    c.nextSeq = 0;
  }

  std::shared_ptr<query::QueryEventQueue> events_;
  int limit_;
  std::map<std::tuple<uint32_t, uint16_t>, Conn> conns_;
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
  Reassembler re(events, opts.streamLimit);
  ReplayResult out;
  auto drain = [&] {
    while (auto e = events->try_recv()) out.cycles.push_back(CycleOf(**e));
  };
  const int link = pcap_datalink(pc);
  pcap_pkthdr* hdr;
  const u_char* data;
  while (pcap_next_ex(pc, &hdr, &data) == 1) {
    TcpPacket p;
    if (pcap::pkt::NewPacketAllocless(*hdr, std::span<const uint8_t>(data, hdr->caplen), link, p) !=
        pcap::pkt::kDecodeOk) {
      continue;
    }
    if (p.Dest != opts.serverPort && p.Source != opts.serverPort) continue;
    p.IsRequest = p.Dest == opts.serverPort;
    ++out.packets;
    re.Push(p);
    drain();
  }
  pcap_close(pc);
  re.End();
  drain();
  out.stoppedTracking = re.stopped;
  return out;
}

}  // namespace zq::agents::proto::mysql::testing

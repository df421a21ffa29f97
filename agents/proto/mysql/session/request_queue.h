// RequestQueue: requests a client wrote before the server answered the
// ones in flight, in the same segment or in later ones. The server answers
// in order, so the session decodes each queued request when the response
// before its own has ended. The queue holds their bytes with the capture
// time of each piece and the TCP sequence number behind them, so bytes
// that continue the queue are told from a gap.
//
// One per session; used only by the task that carries the connection.
#pragma once

#include <cstdint>

#include "agents/proto/pcap/pkt/tcp_packet.h"
#include "agents/proto/tcp/stream/tcp_reader.h"
#include "agents/proto/tcp/stream/tcp_stream.h"

namespace zq::agents::proto::mysql {

class RequestQueue {
 public:
  // Queued requests are held up to this many bytes; a client writing
  // more at once loses the surplus.
  static constexpr uint64_t kMaxBytes = 64 << 10;

  bool Empty() const { return bytes_.packets.empty(); }
  // Whether the reader continues the queued bytes (TCP sequence numbers).
  bool Continues(const tcp::stream::TcpReader& r) const;
  // Whether capture bytes from sequence number `seq` on go behind what is
  // queued (an empty queue takes any).
  bool Follows(uint32_t seq) const { return Empty() || seq == nextSeq_; }
  // Queues r's readable bytes, which came in the capture bytes up to
  // sequence number endSeq at time ts; false (nothing taken) when they
  // would pass kMaxBytes.
  bool Append(tcp::stream::TcpReader& r, uint32_t endSeq, pcap::pkt::PacketTime ts);
  // A reader at the first byte not yet decoded, and the capture time of
  // its piece. Only for a queue that is not empty.
  tcp::stream::TcpReader Front();
  pcap::pkt::PacketTime FrontTime() const { return bytes_.packets.front().Timestamp; }
  // Releases what a reader from Front() has consumed; false when it
  // consumed nothing.
  bool Release(tcp::stream::TcpReader& r);
  // Forgets the queued bytes (a decode in progress stays marked).
  void Clear();

  // Whether the session is decoding queued bytes right now.
  bool Decoding() const { return decoding_; }
  // Marks a decode of queued bytes for the time of one call.
  class DecodeMark {
   public:
    explicit DecodeMark(RequestQueue& q) : q_(q) { q_.decoding_ = true; }
    ~DecodeMark() { q_.decoding_ = false; }
    DecodeMark(const DecodeMark&) = delete;
    DecodeMark& operator=(const DecodeMark&) = delete;

   private:
    RequestQueue& q_;
  };

 private:
  tcp::stream::tcpStream bytes_;  // queued request bytes, with their capture times
  uint32_t offset_ = 0;           // consumed bytes of the first piece
  uint32_t nextSeq_ = 0;          // TCP sequence number behind the queued bytes
  bool decoding_ = false;
};

}  // namespace zq::agents::proto::mysql

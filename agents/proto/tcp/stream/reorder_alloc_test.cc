// Reassembly on a path that reorders steadily (every message's segments
// come swapped, so one is held behind a gap each time) allocates nothing
// once the connection is warm: held segments reuse the payload pool's
// buffers and the held store's nodes. This binary counts every operator
// new.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agents/proto/tcp/stream/reassembly.h"
#include "tests/alloccount/alloc_count.h"

namespace zq::agents::proto::tcp::stream {
namespace {

using pcap::pkt::TcpPacket;

// Takes every message as it comes.
class Consumer : public TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnReset() override {}
  DecoderResponse OnRequest(pcap::pkt::PacketTime, TcpReader&) override { return DecoderResponse::kConsumed; }
  DecoderResponse OnResponse(pcap::pkt::PacketTime, TcpReader&) override { return DecoderResponse::kConsumed; }
};

struct Connection {
  ReassemblyState conn;
  uint32_t client = 1000, server = 5000;
  int64_t t = 1'700'000'000'000'000'000;
  std::string request = std::string(300, 'q'), response = std::string(100, 'r');

  Connection() { conn.setHandler(std::make_unique<Consumer>()); }

  TcpPacket seg(bool req, uint32_t seq, uint32_t ack, const std::string& bytes, size_t from, size_t n) {
    TcpPacket p;
    p.IsRequest = req;
    p.Seq = seq + uint32_t(from);
    p.AckSeq = ack;
    p.Flags = pcap::pkt::kFlagACK;
    p.Timestamp = pcap::pkt::PacketTime(std::chrono::nanoseconds(t += 1000));
    p.Payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + from, n);
    return p;
  }

  // One exchange: the request in two segments, the second first; then the
  // answer, and the client's pure acknowledgement of it.
  void exchange() {
    const size_t half = request.size() / 2;
    pushPacket(conn, seg(true, client, server, request, half, request.size() - half), kDefaultStreamLengthLimit);
    pushPacket(conn, seg(true, client, server, request, 0, half), kDefaultStreamLengthLimit);
    client += uint32_t(request.size());
    pushPacket(conn, seg(false, server, client, response, 0, response.size()), kDefaultStreamLengthLimit);
    server += uint32_t(response.size());
    orderAck(conn, seg(true, client, server, request, 0, 0), kDefaultStreamLengthLimit,
             [](const TcpPacket&, bool) {});
  }
};

TEST(ReorderAllocations, NoneOnceWarm) {
  Connection c;
  for (int i = 0; i < 50; ++i) c.exchange();
  const long before = tests::alloccount::Allocations();
  for (int i = 0; i < 500; ++i) c.exchange();
  EXPECT_EQ(tests::alloccount::Allocations() - before, 0);
  EXPECT_TRUE(c.conn.held(true).empty());
  EXPECT_EQ(c.conn.nextSequenceNumber(), c.client);
}

}  // namespace
}  // namespace zq::agents::proto::tcp::stream

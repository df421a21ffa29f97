// The opening handshake as a connection follows it: which segment the
// SYN-to-response latency is taken on, and which pure ACK is timed.
#include "agents/proto/tcp/sniffer/tcp_connection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zq::agents::proto::tcp::sniffer {
namespace {

using pcap::pkt::kFlagACK;
using pcap::pkt::kFlagSYN;

// C and S give each segment's direction as the packet's IsRequest value, so a case's segment list
// reads as the conversation.
constexpr bool C = true;   // client to server
constexpr bool S = false;  // server to client

// One captured segment of a case: its direction, its TCP flags, and whether it carries a one-byte
// payload.
struct Seg {
  bool request;
  uint16_t flags;
  bool payload;
};

// How the connection starts before its segments: openedBySyn, openedMidStream, or neither, as for
// one made from a hint.
enum class Opened { kBySyn, kMidStream, kByHint };

struct HandshakeCase {
  const char* name;
  Opened opened;
  std::vector<Seg> segs;
  std::vector<size_t> measured;  // the segments the latency is taken on
  int64_t ackTs;                 // the timed pure ACK's time (segment i at i + 1), 0 when none
};

// First case traced: the SYN-ACK and the client's ACK carry no data, so the server's first
// payload, segment 2, is measured, and the client's ACK at index 1 is timed at 2.
const HandshakeCase kHandshakeCases[] = {
    {"the greeting after the SYN-ACK and the client's ACK",
     Opened::kBySyn,
     {{S, kFlagSYN | kFlagACK, false}, {C, kFlagACK, false}, {S, kFlagACK, true}, {S, kFlagACK, true}},
     {2},
     2},
    {"a client's repeated SYN keeps the handshake open",
     Opened::kBySyn,
     {{C, kFlagSYN, false}, {S, kFlagSYN | kFlagACK, false}, {S, kFlagACK, true}},
     {2},
     0},
    {"a request with payload ends the handshake unmeasured",
     Opened::kBySyn,
     {{C, kFlagACK, true}, {S, kFlagACK, true}},
     {},
     0},
    {"only the first pure ACK before any data is timed",
     Opened::kBySyn,
     {{C, kFlagACK, false}, {C, kFlagACK, false}, {S, kFlagACK, true}, {C, kFlagACK, false}},
     {2},
     1},
    {"a server's pure ACK is not timed",
     Opened::kBySyn,
     {{S, kFlagACK, false}, {S, kFlagACK, true}},
     {1},
     0},
    {"picked up mid-stream: nothing to measure",
     Opened::kMidStream,
     {{C, kFlagACK, false}, {S, kFlagACK, true}},
     {},
     0},
    {"made from a hint: the first response ends the handshake",
     Opened::kByHint,
     {{S, kFlagACK, true}, {C, kFlagACK, false}, {S, kFlagACK, true}},
     {},
     0},
};

TEST(TcpConnection, Handshake) {
  const uint8_t byte = 'x';
  for (const HandshakeCase& c : kHandshakeCases) {
    SCOPED_TRACE(c.name);
    tcpConnection conn(42);
    // A hint case calls no opener and goes straight to its segments.
    if (c.opened == Opened::kBySyn) conn.openedBySyn(1);
    if (c.opened == Opened::kMidStream) conn.openedMidStream();
    std::vector<size_t> measured;
    for (size_t i = 0; i < c.segs.size(); ++i) {
      pcap::pkt::TcpPacket p;
      p.IsRequest = c.segs[i].request;
      p.Flags = c.segs[i].flags;
      if (c.segs[i].payload) p.Payload = std::span<const uint8_t>(&byte, 1);
      // Segment i is stamped i + 1, so an ackTs of 2 names the pure ACK at index 1, and 0 stays
      // free for none.
      const int64_t at = int64_t(i + 1);
      // A segment with neither payload nor SYN is a pure acknowledgement and goes only to
      // notePureAck; the rest go through followHandshake, whose true marks the segment the latency
      // is taken on.
      if (p.Payload.empty() && !p.Has(kFlagSYN)) {
        conn.notePureAck(p, at);
      } else if (conn.followHandshake(p)) {
        measured.push_back(i);
      }
    }
    EXPECT_EQ(measured, c.measured);
    EXPECT_EQ(conn.ackTs(), c.ackTs);
  }
}

}  // namespace
}  // namespace zq::agents::proto::tcp::sniffer

/*
 * Drives ExtractCompressedPacket directly over hand-built capture streams. Frame wraps a body in
 * the 7-byte header, Deflate produces a zlib body, and ReadAll drains a private stream through a
 * fresh TcpReader. Whole runs must yield exactly the plain packets and leave nothing readable
 * behind. A table of broken, hostile or short runs must yield its code with the reader still at
 * its start offset and nothing appended, which is the "leaves r and *out untouched" rule.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "agents/proto/mysql/compressed.h"
#include "agents/proto/mysql/testing/streams.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::mysql {
namespace {

using tcp::stream::TcpReader;
using testing::Cat;
using testing::MakeStream;
using testing::Pkt;
using testing::Segment;

// CL and U are each written as three little-endian bytes around a sequence byte of 0; a 300-byte
// body gives 0x2C, 0x01, 0x00. Passing u = 0 makes the frame a stored one.
Segment Frame(const Segment& body, uint32_t u) {
  return Cat({{uint8_t(body.size()), uint8_t(body.size() >> 8), uint8_t(body.size() >> 16), 0,
                uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16)},
               body});
}

Segment Deflate(const Segment& plain) {
  // compressBound sizes the buffer for the worst case, and the resize keeps only the n bytes
  // compress reports.
  uLongf n = compressBound(uLong(plain.size()));
  Segment out(n);
  EXPECT_EQ(compress(out.data(), &n, plain.data(), uLong(plain.size())), Z_OK);
  out.resize(n);
  return out;
}

std::vector<uint8_t> ReadAll(tcp::stream::tcpStream& s) {
  TcpReader r(&s);
  // The buffer is sized to the readable byte count, so Read fills it exactly with the whole
  // private stream.
  std::vector<uint8_t> out(r.PayloadStats().readableBytes);
  r.Read(out);
  return out;
}

TEST(Compressed, Frames) {
  Inflater inf;
  const Segment plain = Cat({Pkt({0x03, 'S', 'E', 'L', 'E', 'C', 'T', ' ', '1'}), Pkt(Segment(200, 'q'))});
  {
    auto s = MakeStream({Frame(plain, 0)});
    TcpReader r(&s);
    tcp::stream::tcpStream priv;
    ASSERT_EQ(ExtractCompressedPacket(r, inf, &priv), kZWhole);
    EXPECT_EQ(ReadAll(priv), plain);
    EXPECT_EQ(r.PayloadStats().readableBytes, 0u);
  }
  const Segment z = Frame(Deflate(plain), uint32_t(plain.size()));
  {
    // Two zlib frames split over three segments read as one private stream.
    Segment both = Cat({z, z});
    // The cut at 5 falls inside the first frame's header, and the cut 9 bytes before the end falls
    // inside the second frame's body.
    auto s = MakeStream({Segment(both.begin(), both.begin() + 5), Segment(both.begin() + 5, both.end() - 9),
                         Segment(both.end() - 9, both.end())});
    TcpReader r(&s);
    tcp::stream::tcpStream priv;
    ASSERT_EQ(ExtractCompressedPacket(r, inf, &priv), kZWhole);
    EXPECT_EQ(ReadAll(priv), Cat({plain, plain}));
  }
  // `want` is a ZCode. The first two rows differ only in whether a zlib frame was inflated before
  // the cut, which is what separates kZCompressed from kZIncomplete.
  struct Case {
    const char* name;
    Segment bytes;
    int want;
  } cases[] = {
      {"zlib frame then half a frame", Cat({z, Segment(z.begin(), z.begin() + long(z.size() / 2))}), kZCompressed},
      {"stored frame then half a frame", Cat({Frame(plain, 0), Segment(z.begin(), z.begin() + 10)}), kZIncomplete},
      {"implausible header", Pkt({0x03, 'S', 'E', 'L', 'E', 'C', 'T', ' ', '1'}), kZNotCompressed},
      {"U not above CL", Frame(Deflate(plain), 10), kZNotCompressed},
      {"no zlib header", Frame(Segment(30, 0x11), 300), kZNotCompressed},
      {"corrupt body", Frame(Cat({{0x78, 0x9C}, Segment(30, 0x11)}), 300), kZNotCompressed},
      // A 40-byte body claiming 16 MiB is refused before anything is
      // allocated for it.
      {"hostile ratio", Frame(Cat({{0x78, 0x9C}, Segment(38, 0)}), 0xFFFFFF), kZNotCompressed},
      {"short", Segment(z.begin(), z.begin() + 6), kZIncomplete},
  };
  for (auto& c : cases) {
    auto s = MakeStream({c.bytes});
    TcpReader r(&s);
    tcp::stream::tcpStream priv;
    EXPECT_EQ(ExtractCompressedPacket(r, inf, &priv), c.want) << c.name;
    // Every code other than kZWhole must leave the reader at its default offset.
    EXPECT_EQ(r.GetOffset(), tcp::stream::Offset{}) << c.name;
    EXPECT_TRUE(priv.packets.empty()) << c.name;
  }
}

}  // namespace
}  // namespace zq::agents::proto::mysql

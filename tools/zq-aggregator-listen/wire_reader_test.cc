/*
 * Tests the aggregator listener's decoders for binary frames and text datagrams, and its stream
 * reader, against inputs built here. FrameBuilder writes a frame field by field, most significant
 * byte first: a 16-byte header (length, count, host, timestamp), then for each entry an 8-byte
 * double, a type byte, a name-length byte and the name. For a bad frame, ReadFrame must return a
 * problem text and append nothing. ReadTextDatagram reports bad lines but keeps reading.
 * StreamReader rebuilds frames split across reads.
 */
#include "tools/zq-aggregator-listen/wire_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "absl/strings/str_cat.h"

namespace zq::tools::aggrlisten {
namespace {

// A frame built by hand, byte by byte, from the wire tables.
struct FrameBuilder {
  std::vector<uint8_t> b;
  // Appends the low n bytes of v, most significant first; n=2 with v=0x0102 gives 0x01 then 0x02.
  void Be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  FrameBuilder& Header(uint16_t length, uint16_t count, uint64_t host = 7, uint32_t ts = 100) {
    Be(length, 2);
    Be(count, 2);
    Be(host, 8);
    Be(ts, 4);
    return *this;
  }
  // A negative lengthByte writes the name's real size; any other value declares a length that
  // disagrees with the bytes that follow.
  FrameBuilder& Entry(double v, char type, std::string name, int lengthByte = -1) {
    uint64_t bits;
    // The double's bit pattern is copied into an integer so it can be written in the same byte
    // order as the header fields.
    std::memcpy(&bits, &v, 8);
    Be(bits, 8);
    b.push_back(static_cast<uint8_t>(type));
    b.push_back(static_cast<uint8_t>(lengthByte < 0 ? name.size() : lengthByte));
    b.insert(b.end(), name.begin(), name.end());
    return *this;
  }
  // Sets the length field to the size.
  std::vector<uint8_t> Done() {
    // Overwrites the length passed to Header, so callers pass 0 there; a test that needs a wrong
    // length edits f[0] or f[1] after Done.
    b[0] = static_cast<uint8_t>(b.size() >> 8);
    b[1] = static_cast<uint8_t>(b.size());
    return b;
  }
};

TEST(ReadFrameTest, GoodFrame) {
  std::vector<uint8_t> f = FrameBuilder().Header(0, 2, 0x0102030405060708, 1700000000)
                               .Entry(12.5, 'g', "a.b")
                               .Entry(-1, 'c', "")
                               .Done();
  std::vector<Point> out;
  EXPECT_FALSE(ReadFrame(f, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Point{0x0102030405060708, 1700000000, "a.b", 12.5, 'g'}));
  EXPECT_EQ(out[1], (Point{0x0102030405060708, 1700000000, "", -1, 'c'}));
}

TEST(ReadFrameTest, MalformedFramesAreReportedAndYieldNothing) {
  // Worked sizes: a one-byte name makes an 11-byte entry, so the "x" frame is 27 bytes and bumping
  // its low length byte claims 28; two 12-byte entries under count 1 leave 12 bytes over; 5
  // padding bytes fall short of the next entry's 10-byte head.
  struct Case {
    std::string label;
    std::vector<uint8_t> frame;
    std::string problem;
  } cases[] = {
      {"shorter than a header", {0, 10, 0, 0, 1, 2, 3}, "shorter than its 16-byte header"},
      {"length below header",
       [] { auto f = FrameBuilder().Header(0, 0).Done(); f[1] = 15; return f; }(),
       "length field 15 is below the header size"},
      {"length past the datagram",
       [] { auto f = FrameBuilder().Header(0, 1).Entry(1, 'c', "x").Done(); f[1] += 1; return f; }(),
       "runs past the 27 bytes received"},
      {"datagram longer than the frame",
       [] { auto f = FrameBuilder().Header(0, 1).Entry(1, 'c', "x").Done(); f.push_back(0); return f; }(),
       "leaves 1 bytes of the datagram unread"},
      {"name runs past the frame", FrameBuilder().Header(0, 1).Entry(1, 'c', "abc", 200).Done(),
       "entry 0 of 1 runs past the frame"},
      {"count larger than the entries", FrameBuilder().Header(0, 3).Entry(1, 'c', "ab").Entry(2, 'c', "cd").Done(),
       "entry 2 of 3 runs past the frame"},
      {"entry header cut", [] { auto f = FrameBuilder().Header(0, 2).Entry(1, 'c', "ab"); f.b.resize(f.b.size() + 5); return f.Done(); }(),
       "entry 1 of 2 runs past the frame"},
      {"bytes after the last entry", FrameBuilder().Header(0, 1).Entry(1, 'c', "ab").Entry(2, 'c', "cd").Done(),
       "12 bytes after the last of 1 entries"},
  };
  for (Case& c : cases) {
    // One earlier point is present, so the size check proves a failed read neither appends nor
    // clears.
    std::vector<Point> out = {Point{1, {}, "kept", 1, 'c'}};
    auto problem = ReadFrame(c.frame, out);
    ASSERT_TRUE(problem) << c.label;
    EXPECT_NE(problem->find(c.problem), std::string::npos) << c.label << ": " << *problem;
    EXPECT_EQ(out.size(), 1u) << c.label << ": points of a bad frame were kept";
  }
}

TEST(ReadTextTest, Lines) {
  std::vector<Point> out;
  // The host is optional and becomes 0 when absent. The timer value 1.5us becomes 1500. NaN,
  // signed Inf and a value beyond the 64-bit integer range are all read as doubles.
  auto problems = ReadTextDatagram(
      "7 host.queries.tput 12.5 g\nagents.x.metrics_sent.count 40 c\n7 host.x.time 1.5us t\n"
      "1 a NaN g\n1 b +Inf g\n1 c -Inf d\n1 d 1000000000000000000000 g",
      out);
  EXPECT_TRUE(problems.empty());
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0], (Point{7, {}, "host.queries.tput", 12.5, 'g'}));
  EXPECT_EQ(out[1], (Point{0, {}, "agents.x.metrics_sent.count", 40, 'c'}));
  EXPECT_EQ(out[2], (Point{7, {}, "host.x.time", 1500, 't'}));
  EXPECT_TRUE(std::isnan(out[3].value));
  EXPECT_EQ(out[4].value, INFINITY);
  EXPECT_EQ(out[5].value, -INFINITY);
  EXPECT_EQ(out[6].value, 1e21);
}

TEST(ReadTextTest, MalformedLinesSkipped) {
  // Each line must give exactly one problem without stopping the good line after it from being
  // read.
  for (std::string line : {"just-a-name", "x 1 q", "x one c", "h x 1 c", "1 2 3 4 5 c", "x 1 c ",
                           "x 1.5 t", "x 1us c", "x  1 c", "-1 x 1 c"}) {
    std::vector<Point> out;
    auto problems = ReadTextDatagram(line + "\nok 1 c\n", out);
    EXPECT_EQ(problems.size(), 1u) << line;
    ASSERT_EQ(out.size(), 1u) << line;
    EXPECT_EQ(out[0].name, "ok");
  }
}

TEST(LooksLikeFrameTest, TellsTheFormatsApart) {
  EXPECT_TRUE(LooksLikeFrame(FrameBuilder().Header(0, 1).Entry(1, 'c', "x").Done()));
  std::string text = "7 a 1 c\n";
  EXPECT_FALSE(LooksLikeFrame({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  EXPECT_FALSE(LooksLikeFrame({}));
  std::vector<uint8_t> bad = {0, 3, 0};  // a broken frame is still read as one
  EXPECT_TRUE(LooksLikeFrame(bad));
}

TEST(StreamReaderTest, FramesAcrossReads) {
  std::vector<uint8_t> stream;
  for (int i = 0; i < 20; ++i) {
    // Frame i has timestamp i and points n<i> and z, so 20 frames give 40 points and out[38] is
    // the last frame's first.
    auto f = FrameBuilder().Header(0, 2, 1, i).Entry(i, 'g', absl::StrCat("n", i)).Entry(0, 'c', "z").Done();
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Chunks of 1 and 7 bytes split frames inside headers and entries; 4096 delivers the stream at
  // once.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
    StreamReader r;
    std::vector<Point> out;
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
      auto problems = r.Feed(std::span(stream).subspan(pos, std::min(chunk, stream.size() - pos)), out);
      EXPECT_TRUE(problems.empty());
    }
    ASSERT_EQ(out.size(), 40u) << chunk;
    EXPECT_EQ(out[38].name, "n19");
    EXPECT_EQ(*out[38].timestamp, 19u);
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(StreamReaderTest, BadFrameSkippedThenNextDecoded) {
  // The declared name length 9 runs past the frame, but Done still writes a correct frame length,
  // so the reader can step over it.
  auto bad = FrameBuilder().Header(0, 1).Entry(1, 'c', "abc", 9).Done();  // name runs past
  auto good = FrameBuilder().Header(0, 1).Entry(2, 'c', "ok").Done();
  std::vector<uint8_t> stream = bad;
  stream.insert(stream.end(), good.begin(), good.end());
  StreamReader r;
  std::vector<Point> out;
  auto problems = r.Feed(stream, out);
  EXPECT_EQ(problems.size(), 1u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "ok");
  EXPECT_FALSE(r.broken());
}

TEST(StreamReaderTest, LengthBelowHeaderBreaksTheStream) {
  // Length 5 is below the 16-byte header, so where the next frame starts cannot be known.
  std::vector<uint8_t> stream = {0, 5, 1, 2, 3};
  StreamReader r;
  std::vector<Point> out;
  EXPECT_EQ(r.Feed(stream, out).size(), 1u);
  EXPECT_TRUE(r.broken());
  auto good = FrameBuilder().Header(0, 1).Entry(2, 'c', "ok").Done();
  // Once broken, the reader yields no points and reports no problem, even for a sound frame.
  EXPECT_TRUE(r.Feed(good, out).empty());
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace zq::tools::aggrlisten

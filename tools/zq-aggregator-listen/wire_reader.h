// Readers of the two aggregator wire formats, written from the formats
// themselves (not by running the agent's encoders backwards), so the
// listener checks the encoders rather than agreeing with them.
//
// Binary frame (big-endian):
//   u16 frame length (header included) | u16 entries | u64 host |
//   u32 time stamp | entries: f64 value | u8 type | u8 name length | name
// Text datagram: lines "[host ]name value type", separated by line feeds;
// a timer value is in microseconds with the suffix "us".
//
// Every byte is untrusted. A frame that is inconsistent (length field too
// short, past its datagram, an entry running past the frame, bytes left
// after the last entry, a count that disagrees) yields no points and one
// problem text; a malformed text line is skipped with a problem text.
// Nothing here allocates beyond the output it appends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zq::tools::aggrlisten {

struct Point {
  uint64_t host = 0;
  std::optional<uint32_t> timestamp;  // frames only: text lines carry none
  std::string name;
  double value = 0;  // a timer's in nanoseconds, as the agent held it
  char type = 0;

  bool operator==(const Point&) const = default;
};

// Decodes exactly one frame, which must fill `frame` entirely. Appends its
// points, or returns the problem and appends nothing.
std::optional<std::string> ReadFrame(std::span<const uint8_t> frame, std::vector<Point>& out);

// Decodes the text lines of one datagram; returns one problem text per
// skipped line.
std::vector<std::string> ReadTextDatagram(std::string_view datagram, std::vector<Point>& out);

// Whether a datagram is a binary frame: its first byte is a control byte
// (the high byte of any length up to 8191), or its length field equals its
// size. A text line starts with a printable byte, and two printable bytes
// read as a length are at least 8224, far above any text datagram.
bool LooksLikeFrame(std::span<const uint8_t> datagram);

// Cuts frames out of one connection's byte stream.
class StreamReader {
 public:
  // Appends the points of every complete frame; returns problem texts of
  // frames skipped. After a length field below the header size the stream
  // cannot be followed any more: broken() turns true and the connection
  // should be dropped.
  std::vector<std::string> Feed(std::span<const uint8_t> bytes, std::vector<Point>& out);
  bool broken() const { return broken_; }
  size_t buffered() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;  // at most one partial frame (< 64 KiB)
  bool broken_ = false;
};

}  // namespace zq::tools::aggrlisten

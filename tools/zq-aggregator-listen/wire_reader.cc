/*
 * Decodes both aggregator wire formats into Points. ReadFrame checks one binary frame's header and
 * walks its entries; it either appends every point or rolls the output back and returns one
 * problem. ReadTextDatagram splits a datagram at line feeds and hands each line to ParseLine,
 * which turns "[host ]name value type" into a Point. LooksLikeFrame lets a caller choose between
 * the two formats for a datagram. StreamReader::Feed keeps one connection's bytes, cuts complete
 * frames off the front by their length field and passes each to ReadFrame, leaving a partial frame
 * buffered for the next call.
 */
#include "tools/zq-aggregator-listen/wire_reader.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace zq::tools::aggrlisten {

namespace {

constexpr size_t kHeader = 16;
constexpr size_t kEntryFixed = 10;

// Reads n bytes big-endian: {0x01, 0x02} with n = 2 gives 258.
uint64_t Be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

std::string Num(size_t n) { return std::to_string(n); }

std::optional<double> ParseValue(std::string_view text) {
  // The special spellings are checked first, because from_chars does not accept a leading plus as
  // in "+Inf".
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "+Inf") return std::numeric_limits<double>::infinity();
  if (text == "-Inf") return -std::numeric_limits<double>::infinity();
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole token must be consumed, so "1.5x" is rejected rather than read as 1.5.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<Point> ParseLine(std::string_view line) {
  std::string_view tok[5];
  size_t n = 0;
  while (!line.empty()) {
    size_t blank = line.find(' ');
    // A sixth token fails here; five tokens get through the loop but fail the count check below,
    // so a valid line has 3 or 4 tokens.
    if (n == 5) return std::nullopt;
    tok[n++] = line.substr(0, blank);
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
    if (line.empty()) return std::nullopt;  // a trailing blank
  }
  if (n != 3 && n != 4) return std::nullopt;
  Point p;
  size_t i = 0;
  // With four tokens the first is the decimal host; with three the host stays 0.
  if (n == 4) {
    auto [end, ec] = std::from_chars(tok[0].data(), tok[0].data() + tok[0].size(), p.host);
    if (tok[0].empty() || ec != std::errc() || end != tok[0].data() + tok[0].size()) {
      return std::nullopt;
    }
    i = 1;
  }
  p.name = std::string(tok[i]);
  std::string_view value = tok[i + 1], type = tok[i + 2];
  if (type.size() != 1 || (type[0] != 'c' && type[0] != 'd' && type[0] != 'g' && type[0] != 't')) {
    return std::nullopt;
  }
  p.type = type[0];
  if (p.type == 't') {
    // A timer needs the us suffix: "1500us" gives 1500, stored as 1500000 nanoseconds.
    if (!value.ends_with("us")) return std::nullopt;
    value.remove_suffix(2);
  }
  std::optional<double> v = ParseValue(value);
  if (!v) return std::nullopt;
  p.value = p.type == 't' ? *v * 1000 : *v;
  return p;
}

}  // namespace

std::optional<std::string> ReadFrame(std::span<const uint8_t> frame, std::vector<Point>& out) {
  if (frame.size() < kHeader) {
    return "frame of " + Num(frame.size()) + " bytes is shorter than its 16-byte header";
  }
  const size_t length = Be(frame.data(), 2);
  const size_t count = Be(frame.data() + 2, 2);
  if (length < kHeader) return "length field " + Num(length) + " is below the header size";
  if (length > frame.size()) {
    return "length field " + Num(length) + " runs past the " + Num(frame.size()) + " bytes received";
  }
  if (length < frame.size()) {
    return "length field " + Num(length) + " leaves " + Num(frame.size() - length) +
           " bytes of the datagram unread";
  }
  const uint64_t host = Be(frame.data() + 4, 8);
  const uint32_t ts = static_cast<uint32_t>(Be(frame.data() + 12, 4));
  // The output size before this frame, so a failure can truncate back and leave nothing appended.
  const size_t first = out.size();
  size_t pos = kHeader;
  for (size_t i = 0; i < count; ++i) {
    // The two steps keep the unsigned subtraction from wrapping, and frame[pos + 9] is read only
    // once the ten fixed bytes are known to fit. E.g. with length 30 and pos 16, 14 bytes remain,
    // so the name may be at most 4 bytes.
    if (length - pos < kEntryFixed || length - pos - kEntryFixed < frame[pos + 9]) {
      out.resize(first);
      return "entry " + Num(i) + " of " + Num(count) + " runs past the frame of " + Num(length) +
             " bytes";
    }
    const size_t nameLen = frame[pos + 9];
    Point p;
    p.host = host;
    p.timestamp = ts;
    p.value = std::bit_cast<double>(Be(frame.data() + pos, 8));
    p.type = static_cast<char>(frame[pos + 8]);
    p.name.assign(reinterpret_cast<const char*>(frame.data() + pos + kEntryFixed), nameLen);
    out.push_back(std::move(p));
    pos += kEntryFixed + nameLen;
  }
  // A count that is too small leaves bytes here; one that is too large already failed above.
  if (pos != length) {
    out.resize(first);
    return Num(length - pos) + " bytes after the last of " + Num(count) + " entries";
  }
  return std::nullopt;
}

std::vector<std::string> ReadTextDatagram(std::string_view datagram, std::vector<Point>& out) {
  std::vector<std::string> problems;
  while (!datagram.empty()) {
    size_t lf = datagram.find('\n');
    std::string_view line = datagram.substr(0, lf);
    datagram.remove_prefix(lf == std::string_view::npos ? datagram.size() : lf + 1);
    // Empty lines, such as after a final line feed, are skipped without a problem; a last line
    // with no line feed is still read.
    if (line.empty()) continue;
    if (std::optional<Point> p = ParseLine(line)) {
      out.push_back(std::move(*p));
    } else {
      problems.push_back("malformed text line of " + Num(line.size()) + " bytes");
    }
  }
  return problems;
}

bool LooksLikeFrame(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return false;
  return datagram[0] < 0x20 || (datagram.size() >= 2 && Be(datagram.data(), 2) == datagram.size());
}

std::vector<std::string> StreamReader::Feed(std::span<const uint8_t> bytes, std::vector<Point>& out) {
  std::vector<std::string> problems;
  // A broken stream ignores all further bytes.
  if (broken_) return problems;
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  size_t pos = 0;
  while (buf_.size() - pos >= 2) {
    const size_t length = Be(buf_.data() + pos, 2);
    if (length < kHeader) {
      problems.push_back("length field " + Num(length) +
                         " is below the header size: the stream cannot be followed");
      broken_ = true;
      buf_.clear();
      return problems;
    }
    // Partial frame: wait for more bytes.
    if (buf_.size() - pos < length) break;
    // An inconsistent frame is skipped by its length field alone, so the next frame still starts
    // at the right place.
    if (auto problem = ReadFrame(std::span(buf_).subspan(pos, length), out)) {
      problems.push_back(*problem);
    }
    pos += length;
  }
  // Drops the consumed frames in one step; a 27-byte frame followed by 5 bytes of the next leaves
  // those 5 bytes buffered.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos));
  return problems;
}

}  // namespace zq::tools::aggrlisten
